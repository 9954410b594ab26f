/*
 * Holds the fixed table of page commands: each row gives a name, Sync or Async mode, argument
 * rules and a body. The dispatcher reads the arguments by the rules and passes the body an Args,
 * whose indices follow the rule order, and a Reply. The bodies call the printing, job and shell
 * functions and turn their results into written JSON through the written overloads. Reply shares
 * one state among its copies, so only the first answer goes out, and a call dropped without an
 * answer is rejected when the last copy goes away.
 */
#include "shell/command_table.hpp"

#include "jobs/backend_client.hpp"
#include "jobs/drawer_commands.hpp"
#include "jobs/image_commands.hpp"
#include "jobs/job_service.hpp"
#include "jobs/test_print_commands.hpp"
#include "printing/config.hpp"
#include "printing/log_buffer.hpp"
#include "printing/printer_queries.hpp"
#include "shell/autostart.hpp"
#include "shell/tray.hpp"
#include "shell/updates.hpp"
#include "shell/window_commands.hpp"

namespace qp::shell {
namespace {

using nlohmann::json;
using K = ArgKind;
constexpr CommandMode Sync = CommandMode::Sync;
constexpr CommandMode Async = CommandMode::Async;

// Body results as answers: a value resolves, an error text rejects.
Outcome written(const json& value) { return write_answer(value); }
// A successful void result answers JSON null.
Outcome written(const std::expected<void, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  return write_answer(nullptr);
}
template <class T>
Outcome written(const std::expected<T, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  return write_answer(json(*result));
}

// Rules shared by several rows; the key is the JSON field name the page sends.
const ArgRule kName{"name", K::String};
const ArgRule kConfigPath{"configPath", K::String};
const ArgRule kPrinterName{"printerName", K::String};
const ArgRule kDomainUrl{"domainUrl", K::String};
const ArgRule kKey{"key", K::String};
const ArgRule kPinValue{"pinValue", K::Boolean};
const ArgRule kBase64Image{"base64Image", K::String};
const ArgRule kApp{"app", K::App};

// The bodies that need only the application handle.
template <auto Body>
void with_app(App& app, const Args&, const Reply& reply) {
  // Body's return type picks the written overload, for example std::expected<json, std::string>
  // from the autostart commands.
  reply(written(Body(app)));
}

using In = const Args&;
using Out = const Reply&;

// One row per command reads best as a table.
// clang-format off
std::vector<CommandRow> build_table() {
  // Names must stay unique, because find_command returns the first row with a name and any later
  // duplicate could never run. Each body's argument index i refers to its row's rule i.
  return {
    // ---- Synchronous: run on the main thread before the dispatcher returns ----------------------
    {"greet", Sync, {kName},
     [](App&, In a, Out r) { r(written(json(greet(a.text(0))))); }},
    {"get_config", Sync, {kConfigPath},
     [](App&, In a, Out r) {
       auto config = qp::get_config(a.text(0));
       r(config ? write_config_record(*config) : Outcome(std::unexpected(config.error())));
     }},
    {"save_config", Sync, {kConfigPath, {"config", K::Config}},
     [](App&, In a, Out r) { r(written(qp::save_config(a.text(0), a.config(1)))); }},
    {"get_config_path_command", Sync, {},
     [](App&, In, Out r) { r(written(json(qp::get_config_path_command()))); }},
    {"get_environment_domain_url", Sync, {},
     [](App&, In, Out r) { r(written(qp::get_environment_domain_url())); }},
    {"save_printer_mappings", Sync, {kConfigPath, {"printerMappings", K::AnyValue}},
     [](App&, In a, Out r) { r(written(qp::save_printer_mappings(a.text(0), a.value(1)))); }},
    {"list_printers", Sync, {},
     [](App&, In, Out r) { r(written(qp::list_printers())); }},
    {"check_printer_availability", Sync, {kPrinterName},
     [](App&, In a, Out r) { r(written(qp::check_printer_availability(a.text(0)))); }},
    {"check_printer_sharing", Sync, {kPrinterName},
     [](App&, In a, Out r) { r(written(qp::check_printer_sharing(a.text(0)))); }},
    {"get_printer_troubleshooting_info", Sync, {kPrinterName},
     [](App&, In a, Out r) { r(written(qp::get_printer_troubleshooting_info(a.text(0)))); }},
    {"get_latest_logs", Sync, {},
     [](App&, In, Out r) { r(written(qp::get_latest_logs())); }},
    {"get_app_version", Sync, {},
     [](App&, In, Out r) { r(written(json(GET_APP_VERSION_ANSWER))); }},
    // Answered when the opener ends; the main loop goes on meanwhile.
    {"open_downloads_folder", Sync, {},
     [](App&, In, Out r) {
       // The Reply is copied into the callback, so the shared state lives until the opener
       // answers.
       shell::open_downloads_folder([r](std::expected<json, std::string> answer) { r(written(answer)); });
     }},
    {"set_polling_status", Sync, {{"isActive", K::Boolean}},
     [](App&, In a, Out r) { set_polling_status(a.flag(0)); r(written(nullptr)); }},
    {"get_polling_status", Sync, {},
     [](App&, In, Out r) { r(written(json(get_polling_status()))); }},
    {"update_tray_status", Sync, {kApp}, with_app<update_tray_status>},

    // ---- Asynchronous: each call is its own task, which reads the arguments ---------------------
    {"fetch_printers", Async, {kDomainUrl, kKey},
     [](App&, In a, Out r) { r(written(qp::fetch_printers(a.text(0), a.text(1)))); }},
    {"test_connection", Async, {kDomainUrl, kKey, kConfigPath},
     [](App&, In a, Out r) { r(written(qp::test_connection(a.text(0), a.text(1), a.text(2)))); }},
    {"poll_print_jobs", Async, {kDomainUrl, kKey},
     [](App&, In a, Out r) { r(written(qp::poll_print_jobs(a.text(0), a.text(1)))); }},
    {"test_print", Async, {kPrinterName},
     [](App&, In a, Out r) { r(written(qp::test_print(a.text(0)))); }},
    {"test_batched_print", Async, {kPrinterName, {"jobs", K::Array}},
     [](App&, In a, Out r) { r(written(qp::test_batched_print(a.text(0), a.value(1)))); }},
    {"print_image_to_thermal", Async, {kPrinterName, {"pngBase64", K::String}},
     [](App&, In a, Out r) { r(written(qp::print_image_to_thermal(a.text(0), a.text(1)))); }},
    {"print_image_to_thermal_printer", Async, {kPrinterName, kBase64Image},
     [](App&, In a, Out r) { r(written(qp::print_image_to_thermal_printer(a.text(0), a.text(1)))); }},
    {"print_image_to_80mm_fast_printer", Async, {kPrinterName, kBase64Image},
     [](App&, In a, Out r) { r(written(qp::print_image_to_80mm_fast_printer(a.text(0), a.text(1)))); }},
    {"print_image_from_url", Async, {kPrinterName, {"imageUrl", K::String}},
     [](App&, In a, Out r) { r(written(qp::print_image_from_url(a.text(0), a.text(1)))); }},
    {"cut_paper", Async, {kPrinterName, kPinValue},
     [](App&, In a, Out r) { r(written(qp::cut_paper(a.text(0), a.flag(1)))); }},
    {"open_drawer", Async, {kPrinterName, kPinValue},
     [](App&, In a, Out r) { r(written(qp::open_drawer(a.text(0), a.flag(1)))); }},
    {"clear_printer_jobs", Async, {kPrinterName},
     [](App&, In a, Out r) { r(written(qp::clear_printer_jobs(a.text(0)))); }},
    {"check_for_updates", Async, {{"username", K::String}, {"baseUrl", K::OptionalString}},
     [](App&, In a, Out r) { r(written(shell::check_for_updates(a.text(0), a.optional_text(1)))); }},
    {"download_update", Async, {{"downloadUrl", K::String}, {"filename", K::String}},
     [](App&, In a, Out r) { r(written(shell::download_update(a.text(0), a.text(1)))); }},
    {"show_from_tray", Async, {kApp}, with_app<show_from_tray>},
    {"minimize_to_tray", Async, {kApp}, with_app<minimize_to_tray>},
    {"force_refresh_dock_icon", Async, {kApp}, with_app<force_refresh_dock_icon>},
    {"enable_autostart", Async, {kApp}, with_app<enable_autostart>},
    {"disable_autostart", Async, {kApp}, with_app<disable_autostart>},
    {"is_autostart_enabled", Async, {kApp}, with_app<is_autostart_enabled>},
  };
}
// clang-format on

}  // namespace

// Each copy of a Reply shares this one state, which holds the responder and the answered flag.
Reply::Reply(std::shared_ptr<Responder> responder) : state_(std::make_shared<State>()) {
  state_->responder = std::move(responder);
}

void Reply::operator()(Outcome outcome) const {
  // exchange sets the flag and reports the old value in one step, so of two threads answering
  // together only one gets through. With a null responder the call is still marked answered, so
  // nothing is sent and the destructor stays silent.
  if (state_->answered.exchange(true)) return;
  if (!state_->responder) return;
  if (outcome)
    state_->responder->resolve(std::move(*outcome));
  else
    state_->responder->reject(std::move(outcome.error()));
}

Reply::State::~State() {
  // This runs when the last Reply copy is destroyed. A call that was never answered is rejected
  // here, and any exception is swallowed because it cannot leave a destructor.
  if (answered.load() || !responder) return;
  try {
    responder->reject("the command ended without an answer");
  } catch (...) {
  }
}


const std::vector<CommandRow>& command_table() {
  // Built once, on first use; the static lives to program exit, so row pointers held by tasks stay
  // valid.
  static const std::vector<CommandRow> table = build_table();
  return table;
}

std::string write_answer(const json& value) {
  // Compact output with non-ASCII kept as is. Invalid UTF-8 in strings is replaced with U+FFFD
  // instead of making dump throw.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

Outcome write_config_record(const json& config) {
  auto record = qp::config_from_json(config);
  if (!record) return std::unexpected(record.error());
  // The settings writer knows the declared order; its layout is dropped again here.
  auto text = qp::config_to_pretty_json(*record);
  if (!text) return std::unexpected(text.error());
  // Parsing into ordered_json keeps the key order the settings writer chose, and the compact dump
  // drops its indentation.
  return nlohmann::ordered_json::parse(*text).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string greet(const std::string& name) {
  return "Hello, " + name + "! You've been greeted from the native side!";
}

}  // namespace qp::shell
