// The program's 70 commands: each name with where its body runs and the body itself, which lives
// in its area's own file.
#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "app/account_commands.h"
#include "app/actions.h"
#include "app/activation.h"
#include "app/ai.h"
#include "app/app_state.h"
#include "app/command.h"
#include "app/compose.h"
#include "app/desktop.h"
#include "app/dispatcher.h"
#include "app/downloads.h"
#include "app/errors.h"
#include "app/identities.h"
#include "app/masked.h"
#include "app/message_files.h"
#include "app/notification_settings.h"
#include "app/pending.h"
#include "app/reading_commands.h"
#include "app/remote.h"
#include "app/runtime.h"
#include "app/safety_commands.h"
#include "app/settings_commands.h"
#include "app/storage.h"
#include "app/sync_commands.h"
#include "app/toasts.h"
#include "app/unsubscribe.h"
#include "app/updates.h"
#include "mail-store/connection.h"

namespace envelark::app {

namespace {

// Pairs each command name with the function that runs it, and carries a call from the page to its
// answer. The row builders store every body through Bound, which gives them all one signature
// whether or not they take a managed state. invoke_handler finds the row by name, then either
// answers on the calling thread or spawns a coroutine on the runtime. On both paths an exception
// becomes a sentence through failure_text, and the responder runs once.
struct CommandEntry {
  std::string_view name;
  TaskBody task;       // set for commands run as tasks
  AtOnceBody at_once;  // set for commands answered at once
  ArrivalStep arrival = nullptr;
  // A task that only reads the store through the read-only connection, run on the runtime's
  // reading threads so that it never waits behind the workers.
  bool reads = false;
};

// The name each managed state goes by when a command is refused for want of it.
template <class State>
constexpr std::string_view kStateName = {};
// The primary template is empty, so a body taking a new state type compiles only once that type
// has a name here; the assertions in Bound enforce it.
template <>
constexpr std::string_view kStateName<AppState> = "state";
template <>
constexpr std::string_view kStateName<Updates> = "updates";
template <>
constexpr std::string_view kStateName<RemoteSettings> = "remote";
template <>
constexpr std::string_view kStateName<Toasts> = "toasts";
template <>
constexpr std::string_view kStateName<PendingOpen> = "pending";
template <>
constexpr std::string_view kStateName<PendingCompose> = "pending";

// A body as the table runs it. One that takes a state by type gets it looked up here, on the
// thread that runs the body, so its refusal comes back the way the body's own failures do.
template <auto body>
struct Bound {
  // A body that needs only the call already fits the table, so its pointer is stored as it is.
  static constexpr auto run = body;
};
// Chosen when a task body has a second parameter; State is deduced from that parameter's type, so
// the table rows never spell it out.
template <class State, asio::awaitable<std::string> (*body)(const Call&, State&)>
struct Bound<body> {
  static_assert(!kStateName<State>.empty(), "a state taken by a body needs its name");
  static asio::awaitable<std::string> run(const Call& call) {
    // This is a plain function, not a coroutine: the look-up happens when run is called, and a
    // refusal is thrown there, before any awaitable exists. invoke_handler makes that call inside
    // its try.
    return body(call, call_state<State>(call, kStateName<State>));
  }
};
template <class State, std::string (*body)(const Call&, State&)>
struct Bound<body> {
  static_assert(!kStateName<State>.empty(), "a state taken by a body needs its name");
  static std::string run(const Call& call) {
    return body(call, call_state<State>(call, kStateName<State>));
  }
};

// The same wrapping for arrival steps. A refusal thrown here is dropped by invoke_handler, and the
// task that follows reports its own failure.
template <class State, void (*step)(const Call&, State&)>
struct Bound<step> {
  static_assert(!kStateName<State>.empty(), "a state taken by a step needs its name");
  static void run(const Call& call) { step(call, call_state<State>(call, kStateName<State>)); }
};

template <auto body>
constexpr CommandEntry task(std::string_view name) {
  // The null third field marks the row as a task, since invoke_handler decides by at_once; arrival
  // and reads keep their defaults.
  return {name, Bound<body>::run, nullptr};
}
template <auto body, auto arrival>
constexpr CommandEntry task(std::string_view name) {
  return {name, Bound<body>::run, nullptr, Bound<arrival>::run};
}
template <auto body>
constexpr CommandEntry read(std::string_view name) {
  // The fields are filled by position, so arrival needs an explicit null before reads can be set.
  return {name, Bound<body>::run, nullptr, nullptr, true};
}
template <auto body>
constexpr CommandEntry at_once(std::string_view name) {
  return {name, nullptr, Bound<body>::run};
}

// The size must equal the number of rows: one row too many fails to compile, but one too few
// leaves a blank entry with an empty name and null pointers. Look-up is a linear scan, so it does
// not depend on the alphabetical order.
const std::array<CommandEntry, 71> kCommands{{
    task<account_notifications>("account_notifications"),
    task<add_account>("add_account"),
    task<add_password_account>("add_password_account"),
    task<ai_cancel>("ai_cancel"),
    task<ai_draft_new>("ai_draft_new"),
    task<ai_draft_reply>("ai_draft_reply"),
    task<ai_remove_downloads>("ai_remove_downloads"),
    task<ai_set_feature>("ai_set_feature"),
    task<ai_set_gpu>("ai_set_gpu"),
    task<ai_set_gpu_card>("ai_set_gpu_card"),
    task<ai_status>("ai_status"),
    task<ai_summarise>("ai_summarise"),
    task<ai_warm>("ai_warm"),
    at_once<autostart_enabled>("autostart_enabled"),
    task<cancel_send, cancel_send_arrived>("cancel_send"),
    at_once<cancel_sign_in>("cancel_sign_in"),
    task<check_for_updates>("check_for_updates"),
    at_once<choose_mail_app>("choose_mail_app"),
    task<clear_storage>("clear_storage"),
    task<create_masked>("create_masked"),
    task<delete_draft>("delete_draft"),
    task<find_mail_servers>("find_mail_servers"),
    read<get_conversation>("get_conversation"),
    task<get_setting>("get_setting"),
    read<list_accounts>("list_accounts"),
    read<list_conversations>("list_conversations"),
    read<list_drafts>("list_drafts"),
    read<list_folders>("list_folders"),
    task<list_masked>("list_masked"),
    read<list_scheduled>("list_scheduled"),
    task<mark_folder_read>("mark_folder_read"),
    task<move_to_folder>("move_to_folder"),
    task<move_to_role>("move_to_role"),
    task<one_time_code>("one_time_code"),
    task<raw_message>("raw_message"),
    task<reconnect_account>("reconnect_account"),
    task<reconnect_with_password>("reconnect_with_password"),
    task<refresh_masked>("refresh_masked"),
    at_once<remote_image_refusals>("remote_image_refusals"),
    at_once<remote_images>("remote_images"),
    task<remove_account>("remove_account"),
    at_once<restart_to_update>("restart_to_update"),
    task<save_attachment>("save_attachment"),
    task<save_draft>("save_draft"),
    task<save_raw_message>("save_raw_message"),
    read<search>("search"),
    task<search_meaning>("search_meaning"),
    task<send_mail>("send_mail"),
    task<sending_addresses>("sending_addresses"),
    task<set_account_notifications>("set_account_notifications"),
    task<set_autostart>("set_autostart"),
    task<set_flagged>("set_flagged"),
    task<set_masked_state>("set_masked_state"),
    at_once<set_open_conversation>("set_open_conversation"),
    task<set_read>("set_read"),
    task<set_setting>("set_setting"),
    task<snooze>("snooze"),
    task<stage_attachment>("stage_attachment"),
    task<storage_use>("storage_use"),
    read<suggest_people>("suggest_people"),
    task<sync_now>("sync_now"),
    at_once<take_pending_compose>("take_pending_compose"),
    at_once<take_pending_open>("take_pending_open"),
    task<trust_sender>("trust_sender"),
    task<undo_move>("undo_move"),
    task<undo_save>("undo_save"),
    task<undo_snooze>("undo_snooze"),
    task<unsubscribe>("unsubscribe"),
    task<update_account>("update_account"),
    at_once<update_ready>("update_ready"),
    at_once<update_state>("update_state"),
}};

// Must stay below kCommands: objects in one source file are initialized in the order they are
// defined, and this copies names out of the table.
const std::array<std::string_view, kCommands.size()> kNames = [] {
  std::array<std::string_view, kCommands.size()> names{};
  for (std::size_t i = 0; i < kCommands.size(); ++i) names[i] = kCommands[i].name;
  return names;
}();

}  // namespace

std::span<const std::string_view> command_names() { return kNames; }

// Must be given a real exception, as rethrowing a null pointer is undefined; both callers pass
// current_exception() from inside a handler. Handlers are tried from top to bottom, so a derived
// type has to stand above its base, as std::system_error does above std::exception.
std::string failure_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const CallRefused& refused) {
    return refused.what();
  } catch (const UserMessage& sentence) {
    return sentence.what();
  } catch (const store::DbError& db) {
    return user_message_for_error(db);
  } catch (const Error& coded) {
    return sentence_for(coded.failure());
  } catch (const std::system_error& system) {
    // The error code selects the failure code, while the exception's own text travels along in the
    // Failure.
    return sentence_for(Failure(system_failure_code(system.code()), system.what()));
  } catch (const std::exception& other) {
    return sentence_for(Failure(FailureCode::Local, other.what()));
  } catch (...) {
    // Reached when something not derived from std::exception is thrown, which has no text to read.
    return std::string(kSomethingWentWrong);
  }
}

bool invoke_handler(Call call, Responder respond) {
  const CommandEntry* entry = nullptr;
  for (const CommandEntry& candidate : kCommands) {
    if (candidate.name == call.name()) {
      entry = &candidate;
      break;
    }
  }
  // Neither the body nor the responder has run at this point, so the caller still owes the page an
  // answer.
  if (!entry) return false;
  if (entry->at_once) {
    Answer answer;
    try {
      answer = {true, entry->at_once(call)};
    } catch (...) {
      answer = {false, failure_text(std::current_exception())};
    }
    // Kept outside the try, so an exception from the responder itself cannot lead to a second
    // answer.
    respond(std::move(answer));
    return true;
  }
  // Runs before the spawn, on the delivering thread, and while call is still intact; further down
  // it is moved into the coroutine.
  if (entry->arrival) {
    try {
      entry->arrival(call);
    } catch (...) {
      // The task reads the call again and says what is wrong with it.
    }
  }
  // The event loop only hands the call over; reading and running happen on the runtime.
  Runtime& runtime = call.app().runtime();
  // The executor is chosen before the spawn because call is moved from there.
  asio::any_io_executor executor = entry->reads ? runtime.reading() : runtime.executor();
  // The lambda owns the call and the responder, and co_spawn keeps it alive until the coroutine
  // ends. The body receives the call by reference, so a reference capture would dangle once
  // invoke_handler returned.
  asio::co_spawn(
      executor,
      [body = entry->task, call = std::move(call),
       respond = std::move(respond)]() mutable -> asio::awaitable<void> {
        Answer answer;
        // Everything the body throws has to be caught here: with asio::detached an escaping
        // exception is discarded, and the page would wait for an answer that never comes.
        try {
          // g++ 12 miscompiles co_await inside a braced initializer: take the value first.
          std::string text = co_await body(call);
          answer = Answer{true, std::move(text)};
        } catch (...) {
          answer = {false, failure_text(std::current_exception())};
        }
        respond(std::move(answer));
      },
      asio::detached);
  // True means the call was taken on, not that it succeeded; the task may still be waiting or
  // running.
  return true;
}

}  // namespace envelark::app
