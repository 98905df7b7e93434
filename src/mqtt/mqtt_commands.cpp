#include "mqtt/mqtt_commands.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error_codes.h"
#include "common/strict_json.h"
#include "mqtt/cleanup_steps.h"
#include "mqtt/mqtt_publish.h"
#include "mqtt/mqtt_session.h"

namespace zanthore {

namespace {

// A message's data as the page sends it: any JSON value, carried unchanged. Only nesting deeper
// than the program reads anywhere is refused, so that writing the message can never exhaust the
// stack.
struct AnyJsonData {
  Json value;
};

bool nested_deeper_than(const Json& value, int levels) {
  if (!value.is_structured()) return false;
  if (levels == 0) return true;
  for (const Json& child : value) {
    if (nested_deeper_than(child, levels - 1)) return true;
  }
  return false;
}

}  // namespace

template <>
struct JsonCodec<AnyJsonData> {
  static std::string expected() { return "any JSON value"; }
  static DecodeError decode(const Json& value, AnyJsonData& out) {
    if (nested_deeper_than(value, kStrictJsonMaxNesting)) {
      return "nesting deeper than " + std::to_string(kStrictJsonMaxNesting) + " levels";
    }
    out.value = value;
    return std::nullopt;
  }
};

namespace {

template <class Record>
Result<std::string> record_result(Result<Record> record) {
  if (!record) return fail(std::move(record).error());
  return to_json(*record);
}

Result<std::string> null_result(Result<void> outcome) {
  if (!outcome) return fail(std::move(outcome).error());
  return std::string("null");
}

// Every page is told whose workspace the program holds now, and its claim: a page that entered one
// sees whether it is still its own.
void tell_workspace(const vrex::framework::AppHandle& app, WorkspaceMqttSessionSlot& slot, ClaimNumber claim) {
  auto entered = mqtt_service::entered_workspace(slot);
  if (!entered) return;
  Json workspace;
  if (*entered) workspace = Json{{"userId", (*entered)->user_id}, {"projectId", (*entered)->project_id}};
  tell_pages(app, kWorkspaceChangedEvent, Json{{"workspace", std::move(workspace)}, {kClaimKey, claim}});
}

// An entry with a claim changes the workspace only while that claim is current (checked at each
// step: another page may have begun its entry meanwhile); one without a claim renews it when it
// stores its session. `entered` receives the claim the session was stored under.
std::function<Result<void>(bool, const std::function<Result<void>()>&)> guard_by_claim(
    std::shared_ptr<WorkspaceClaim> claim, std::optional<ClaimNumber> given, std::shared_ptr<ClaimNumber> entered) {
  return [claim = std::move(claim), given, entered = std::move(entered)](
             bool storing, const std::function<Result<void>()>& step) -> Result<void> {
    auto held = claim->hold(given);
    if (!held) return fail(std::move(held).error());
    auto done = step();
    if (done && storing) *entered = given ? held->current() : held->renew();
    return done;
  };
}

}  // namespace

void add_mqtt_commands(CommandTable& table, std::shared_ptr<WorkspaceClaim> claim, WorkspaceMqttContexts contexts,
                       CleanupSteps leave_steps, mqtt_service::ControlledPhotoHandlerFactory controlled_photo) {
  table.add("enter_workspace_mqtt", CommandForm::Async,
            [contexts, claim, controlled_photo = std::move(controlled_photo)](CommandCall& call) -> Result<std::string> {
              auto args = call.args<EnterWorkspaceMqttRequest>("request");
              if (!args) return fail(std::move(args).error());
              mqtt_service::EnterOptions options;
              if (controlled_photo) {
                options.controlled_photo = [controlled_photo, &tasks = call.app().runtime()](
                                               const std::string& id, const EnteredWorkspace& workspace) {
                  return controlled_photo(tasks, id, workspace);
                };
              }
              const auto entered_claim = std::make_shared<ClaimNumber>(0);
              options.guard = guard_by_claim(claim, call.claim(), entered_claim);
              // The entry waits for the broker's handshake and for a former session's worker.
              const auto context = contexts();
              auto entered = call.run_blocking([context, request = std::get<0>(*args), options] {
                return mqtt_service::enter_workspace_mqtt(context, request, options);
              });
              // Also after a failed entry, which may have ended the session stored before.
              tell_workspace(call.app(), *context.session, entered ? *entered_claim : claim->current());
              if (!entered) return fail(std::move(entered).error());
              // The claim is the page's: a client that sent none gets the record alone.
              if (!call.claim()) return to_json(*entered);
              return with_claim(to_json(*entered), *entered_claim);
            });
  table.add("leave_workspace_mqtt", CommandForm::Sync,
            [contexts, claim, steps = std::move(leave_steps)](CommandCall& call) {
              const auto context = contexts();
              // Renewed first by a client without a claim, so that an act it ends ends as by
              // another entry; a page's own leaving keeps its claim.
              (void)claim_after_leaving(call, *claim);
              // The running act ends at its next step while the leaving waits for it, holding no
              // claim: what the act still does (the end of what it started on the projectors)
              // never waits for the leaving, and only the parts that change the workspace are
              // taken under the claim, so that another entry meanwhile ends the leaving there.
              const ActClaim& kept = call.let_go_of_claim();
              auto left = mqtt_service::leave_workspace_mqtt(
                  context, steps, {}, [&kept](const std::function<Result<void>()>& step) {
                    return kept.while_current(step, codes::kWorkspaceClaimStale);
                  });
              tell_workspace(call.app(), *context.session, claim->current());
              return null_result(std::move(left));
            });
  table.add("workspace_mqtt_runtime", CommandForm::Sync,
            [contexts](CommandCall&) { return record_result(mqtt_service::workspace_mqtt_runtime(contexts())); });
  table.add("workspace_mqtt_identity", CommandForm::Sync,
            [](CommandCall&) -> Result<std::string> { return to_json(mqtt_service::workspace_mqtt_identity()); });
  table.add("request_app_status", CommandForm::Sync, [contexts](CommandCall& call) {
    // Queued under the page's claim; the wait of up to 5 s for the answer holds none.
    return record_result(
        mqtt_service::request_app_status(contexts(), mqtt_service::kAppStatusWait, [&call] { call.let_go_of_claim(); }));
  });
  table.add("workspace_mqtt_publish", CommandForm::Sync, [contexts](CommandCall& call) -> Result<std::string> {
    auto args = call.args<std::string, AnyJsonData, std::optional<bool>>("action", "data", "retain");
    if (!args) return fail(std::move(args).error());
    auto& [action, data, retain] = *args;
    auto queued = mqtt_service::queue_publish(*contexts().session, action, std::move(data.value),
                                              retain.value_or(false), "workspace_mqtt_publish");
    return null_result(std::move(queued));
  });
}

}  // namespace zanthore
