/*
 * Looks up commands by name and runs them for the pages' calls. invoke finds the entry, run_body
 * decodes the payload, checks the workspace claim if the entry asks for it and calls the body, and
 * answer turns the outcome into a resolve or a reject. Synchronous bodies run inside invoke with
 * the claim held; asynchronous ones run in a spawned task and carry an ActClaim instead. A command
 * has to be added before check_claims can name it.
 */
#include "ipc/command_table.h"

#include <exception>
#include <stdexcept>

namespace zanthore {

using vrex::framework::AppHandle;
using vrex::framework::InvokePayload;
using vrex::framework::InvokeRequest;
using vrex::framework::InvokeResolver;
using vrex::framework::Runtime;

namespace {

void answer(const InvokeResolver& resolver, Result<std::string> outcome) {
  if (outcome) resolver.resolve(std::move(outcome).value());
  else resolver.reject(std::move(outcome).error());
}

}  // namespace

Result<std::string> CommandTable::run_body(const Entry& entry, const std::shared_ptr<WorkspaceClaim>& claim,
                                           std::string_view command, const InvokePayload& payload, AppHandle app) {
  const IpcPayload arguments = payload_for_decoding(payload);
  CommandCall call(command, arguments, std::move(app));
  if (!entry.checks_claim || claim == nullptr) return entry.body(call);
  auto given = take_arg<std::optional<ClaimNumber>>(arguments, command, kClaimArgument);
  if (!given) return fail(std::move(given).error());
  call.claim_ = *given;
  if (entry.form == CommandForm::Async) {
    // An asynchronous body runs long (a capture, a camera's opening): checked as it starts, not
    // held, and the claim it started under goes with it (the current one for a client without one).
    {
      // The hold lives only in this inner block, so it ends before the body starts.
      auto checked = claim->hold(*given);
      if (!checked) return fail(std::move(checked).error());
      call.act_claim_ = ActClaim(claim, checked->current());
    }
    return entry.body(call);
  }
  auto held = claim->hold(*given);
  if (!held) return fail(std::move(held).error());
  // Points at the local above, so a body must not keep the pointer beyond its own return.
  call.claim_hold_ = &*held;
  call.workspace_claim_ = claim;
  return entry.body(call);
}

// Lets a synchronous body give up the claim before it ends. The current number is read before the
// release, and a second call finds no hold and returns the same ActClaim.
const ActClaim& CommandCall::let_go_of_claim() {
  if (claim_hold_ != nullptr) {
    act_claim_ = ActClaim(workspace_claim_, claim_hold_->current());
    claim_hold_->let_go();
    claim_hold_ = nullptr;
  }
  return act_claim_;
}

// A caller that sent a claim gets the current number, one that sent none gets a renewed one. The
// call's own hold is used if it still has one; otherwise a hold is taken here.
ClaimNumber claim_after_leaving(CommandCall& call, WorkspaceClaim& claim) {
  const auto after = [&](WorkspaceClaim::Hold& held) { return call.claim() ? held.current() : held.renew(); };
  if (WorkspaceClaim::Hold* held = call.claim_hold()) return after(*held);
  // Without a claim nothing is refused.
  auto held = claim.hold(std::nullopt);
  return after(*held);
}

void tell_pages(const AppHandle& app, std::string_view event, const Json& payload) {
  try {
    app.emit(std::string(event), payload.dump());
  } catch (const std::exception&) {
    // The pages learn the same from their next look at the program.
  }
}

IpcPayload payload_for_decoding(const InvokePayload& payload) {
  if (payload.kind == InvokePayload::Kind::Bytes) return IpcPayload::raw_bytes();
  // With exceptions turned off, malformed text gives a discarded value, which goes on to the
  // decoder as null.
  Json arguments = Json::parse(payload.json, nullptr, false);
  if (arguments.is_discarded()) arguments = Json();
  return IpcPayload::from_json(std::move(arguments));
}

void CommandTable::add(std::string name, CommandForm form, CommandBody body) {
  const auto [it, inserted] = commands_.emplace(std::move(name), Entry{form, std::move(body)});
  // The name was moved from above, so the message reads the key already in the map.
  if (!inserted) throw std::logic_error("command added twice: " + it->first);
}

bool CommandTable::contains(std::string_view name) const { return commands_.find(name) != commands_.end(); }

void CommandTable::check_claims(std::shared_ptr<WorkspaceClaim> claim, std::span<const std::string_view> commands) {
  for (const std::string_view name : commands) {
    const auto found = commands_.find(name);
    // An unknown name throws, so a misspelt one cannot silently leave its command unchecked.
    if (found == commands_.end()) throw std::logic_error("no command to check the claim of: " + std::string(name));
    found->second.checks_claim = true;
  }
  claim_ = std::move(claim);
}

// False means the name is unknown and the request is still unanswered.
bool CommandTable::invoke(AppHandle& app, InvokeRequest& request) const {
  const auto found = commands_.find(std::string_view(request.command));
  if (found == commands_.end()) return false;
  const std::string& command = found->first;
  const Entry& entry = found->second;

  if (entry.form == CommandForm::Sync) {
    try {
      answer(request.resolver, run_body(entry, claim_, command, request.payload, app));
    } catch (const std::exception& error) {
      request.resolver.reject("command " + command + " failed: " + error.what());
    } catch (...) {
      request.resolver.reject("command " + command + " failed");
    }
    return true;
  }

  // The task owns everything it needs; nobody waits for it and nothing cancels it.
  app.runtime().spawn(
      [entry, claim = claim_, command, payload = std::move(request.payload), resolver = request.resolver, app]() {
        try {
          answer(resolver, run_body(entry, claim, command, payload, app));
        } catch (...) {
          // Caught inside the task so that a throwing body still rejects the call.
          resolver.reject(Runtime::failureText(Runtime::currentTaskId(), std::current_exception()));
        }
      });
  return true;
}

vrex::framework::InvokeHandler CommandTable::handler() const {
  // Captures the table by pointer, so the table must stay in place for as long as the handler is
  // used.
  return [this](AppHandle& app, InvokeRequest& request) { return invoke(app, request); };
}

}  // namespace zanthore
