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

Result<std::string> run_body(const CommandBody& body, std::string_view command, const InvokePayload& payload,
                             AppHandle app) {
  const IpcPayload arguments = payload_for_decoding(payload);
  CommandCall call(command, arguments, std::move(app));
  return body(call);
}

}  // namespace

void tell_pages(const AppHandle& app, std::string_view event, const Json& payload) {
  try {
    app.emit(std::string(event), payload.dump());
  } catch (const std::exception&) {
    // The pages learn the same from their next look at the program.
  }
}

IpcPayload payload_for_decoding(const InvokePayload& payload) {
  if (payload.kind == InvokePayload::Kind::Bytes) return IpcPayload::raw_bytes();
  Json arguments = Json::parse(payload.json, nullptr, false);
  if (arguments.is_discarded()) arguments = Json();
  return IpcPayload::from_json(std::move(arguments));
}

void CommandTable::add(std::string name, CommandForm form, CommandBody body) {
  const auto [it, inserted] = commands_.emplace(std::move(name), Entry{form, std::move(body)});
  if (!inserted) throw std::logic_error("command added twice: " + it->first);
}

bool CommandTable::contains(std::string_view name) const { return commands_.find(name) != commands_.end(); }

bool CommandTable::invoke(AppHandle& app, InvokeRequest& request) const {
  const auto found = commands_.find(std::string_view(request.command));
  if (found == commands_.end()) return false;
  const std::string& command = found->first;
  const Entry& entry = found->second;

  if (entry.form == CommandForm::Sync) {
    try {
      answer(request.resolver, run_body(entry.body, command, request.payload, app));
    } catch (const std::exception& error) {
      request.resolver.reject("command " + command + " failed: " + error.what());
    } catch (...) {
      request.resolver.reject("command " + command + " failed");
    }
    return true;
  }

  // The task owns everything it needs; nobody waits for it and nothing cancels it.
  app.runtime().spawn(
      [body = entry.body, command, payload = std::move(request.payload), resolver = request.resolver, app]() {
        try {
          answer(resolver, run_body(body, command, payload, app));
        } catch (...) {
          resolver.reject(Runtime::failureText(Runtime::currentTaskId(), std::current_exception()));
        }
      });
  return true;
}

vrex::framework::InvokeHandler CommandTable::handler() const {
  return [this](AppHandle& app, InvokeRequest& request) { return invoke(app, request); };
}

}  // namespace zanthore
