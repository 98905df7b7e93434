#pragma once
// The command table: the commands the page may call, each with its form.
// A synchronous command takes its arguments and runs its body on the thread that delivers the
// call (the UI thread) and is answered before the handler returns; an asynchronous one is moved
// into a task on the async run time, which takes the arguments there, runs the body and answers.
// Names match as exact byte strings. A command of a subsystem enters the table with its body;
// a name not in the table is declined, and the framework answers "Command {} not found".
//
// The table never logs and never forms a trace of the arguments (they carry passwords and
// login tokens).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/result.h"
#include "ipc/ipc_args.h"
#include "ipc/workspace_claim.h"
#include "vrex_framework/App.h"

namespace zanthore {

enum class CommandForm { Sync, Async };

// What a body gets: its arguments, taken by the rules of IPC decoding, and the application.
class CommandCall {
 public:
  CommandCall(std::string_view command, const IpcPayload& payload, vrex::framework::AppHandle app)
      : command_(command), payload_(payload), app_(std::move(app)) {}

  // All of the body's arguments, one type per key: `auto args = call.args<std::string, bool>("a", "b");`
  // then `auto& [a, b] = *args;`. The first key that fails gives the failure.
  template <class... Ts, class... Keys>
  Result<std::tuple<Ts...>> args(const Keys&... keys) const {
    static_assert(sizeof...(Ts) == sizeof...(Keys), "one type per key");
    return take_args<Ts...>(payload_, command_, {std::string_view(keys)...});
  }
  std::string_view command() const { return command_; }
  vrex::framework::AppHandle& app() { return app_; }

  // For a command that acts on the workspace (CommandTable::check_claims): the claim it came with
  // (none from a client other than a page), and for a synchronous one the claim held while it acts
  // (null otherwise), by which a body that ends the workspace renews it.
  const std::optional<ClaimNumber>& claim() const { return claim_; }
  WorkspaceClaim::Hold* claim_hold() { return claim_hold_; }
  // For an asynchronous command that acts on the workspace: the claim it started under, which its
  // steps check on their way (empty for every other command: nothing to keep).
  const ActClaim& act_claim() const { return act_claim_; }
  // A synchronous body that goes on to wait (for an act to end, for a peer's answer) lets go of the
  // claim it holds, so that an act's publications and another entry's steps do not wait behind it;
  // from here on it is an act like an asynchronous one, whose claim is the one it held (given back:
  // act_claim(); claim_hold() is null). Without a hold, the act's claim as it is.
  const ActClaim& let_go_of_claim();

  // Runs the step on the blocking pool and waits for it there, so that a body that sleeps, joins
  // threads or waits on a peer never holds one of the few task workers. A step that threw, or
  // that the run time cancelled, becomes the run time's text for that task. The step of an act
  // whose claim another entry replaced while it waited for the pool never begins: refused with
  // workspace.claim_stale. One that has begun is not cut short when another entry comes meanwhile
  // (a camera's open or frame runs to its end); a long step checks the claim on its way itself.
  template <class Step>
  std::invoke_result_t<Step> run_blocking(Step step) {
    using Out = std::invoke_result_t<Step>;
    auto outcome = app_.runtime()
                       .spawnBlocking([act = act_claim_, step = std::move(step)]() mutable -> Out {
                         if (auto current = act.check(); !current) return Out(fail(std::move(current).error()));
                         return step();
                       })
                       .join();
    if (!outcome.ok()) return fail(outcome.failure());
    return std::move(outcome.value());
  }

 private:
  friend class CommandTable;
  std::string_view command_;
  const IpcPayload& payload_;
  vrex::framework::AppHandle app_;
  std::optional<ClaimNumber> claim_;
  std::shared_ptr<WorkspaceClaim> workspace_claim_;
  WorkspaceClaim::Hold* claim_hold_ = nullptr;
  ActClaim act_claim_;
};

// Tells every page of the program `event` with `payload`, as a command's body does when the shared
// state it changed is shown by pages other than its caller's. A page that cannot be reached (the
// program is ending) never fails the command.
void tell_pages(const vrex::framework::AppHandle& app, std::string_view event, const Json& payload);

// The claim after `call` ended or left the workspace: a page's own leaving keeps its claim (its
// sign-out goes on with it and ends its pipeline session next), and one by a client without a claim
// renews it, so that no page holds the workspace it ended. `claim` is the table's, taken only where
// the table does not already hold it for the call.
ClaimNumber claim_after_leaving(CommandCall& call, WorkspaceClaim& claim);

// A body answers the JSON text of its value (write it with the result writer) or a failure text.
using CommandBody = std::function<Result<std::string>(CommandCall& call)>;

// Reads the payload the way decoding expects it: raw bytes carry no arguments; a JSON text that
// does not parse counts as arguments that are not an object.
IpcPayload payload_for_decoding(const vrex::framework::InvokePayload& payload);

class CommandTable {
 public:
  // Adds a command; a name that is already in the table is a programming error.
  void add(std::string name, CommandForm form, CommandBody body);
  bool contains(std::string_view name) const;
  std::size_t size() const { return commands_.size(); }

  // The commands that act on the workspace: each carries its page's claim (ipc/workspace_claim.h),
  // which is checked before its body runs; a stale one is refused and the body never runs. A
  // synchronous body runs holding the claim, so that no entry renews it while the body acts (a body
  // that goes on to wait lets go of it first); an asynchronous one (a capture, a camera's opening)
  // is checked as it starts and keeps the claim it started under to its end
  // (CommandCall::act_claim): each of its blocking steps begins only while that claim is current,
  // and a long act checks it at each step that drives a camera or publishes.
  // Every name must be in the table already.
  void check_claims(std::shared_ptr<WorkspaceClaim> claim, std::span<const std::string_view> commands);

  // The framework's invoke handler: true when the request was taken over.
  bool invoke(vrex::framework::AppHandle& app, vrex::framework::InvokeRequest& request) const;
  // The same, as the function the application builder takes. The table must outlive the app.
  vrex::framework::InvokeHandler handler() const;

 private:
  struct Entry {
    CommandForm form;
    CommandBody body;
    bool checks_claim = false;
  };
  static Result<std::string> run_body(const Entry& entry, const std::shared_ptr<WorkspaceClaim>& claim,
                                      std::string_view command,
                                      const vrex::framework::InvokePayload& payload, vrex::framework::AppHandle app);

  std::map<std::string, Entry, std::less<>> commands_;
  std::shared_ptr<WorkspaceClaim> claim_;
};

}  // namespace zanthore
