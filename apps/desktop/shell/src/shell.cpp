/*
 * Runs one GTK window whose web view loads the embedded page, and carries messages between that
 * page and the routed commands. run() initialises GTK, builds the context, opens the window and
 * stays in the main loop until the window is destroyed. A message from the page enters at
 * on_bridge_message, which either answers at once or passes its PendingReply on to a worker
 * command or a native dialog; whoever sends the answer also frees it. Job events go the other way:
 * job threads queue them to the main loop, which runs them as script in the view held by
 * g_event_view.
 */
#include "data_recovery/shell/shell.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "data_recovery/app/router.hpp"

// Generated tables of the embedded files.
std::span<const unsigned char> page_assets_lookup(std::string_view path);
std::span<const unsigned char> shell_assets_lookup(std::string_view path);
std::span<const unsigned char> icon_assets_lookup(std::string_view path);

namespace app_lib {

namespace {

// The page finds the bridge under this global name; the injected script and
// the message channel are the only ways from the page into the program.
constexpr const char* kBridgeGlobal = "__VARNO__";
// open_main_window uses this name twice, to register the handler and as the detail of the signal
// it connects; the two must agree or messages from the page reach no handler.
constexpr const char* kChannel = "varnoBridge";
// The context thread's stack, as the application has always been built with.
constexpr std::size_t kContextStackBytes = std::size_t{8} * 1024 * 1024;

// Ends through SIGABRT, so neither destructors nor atexit handlers run.
[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

// The match is by suffix and case-sensitive: "a.woff2" does not end with ".woff", so those two
// tests cannot be confused, while "A.PNG" falls through to application/octet-stream.
const char* mime_type_for(std::string_view path) {
  const auto ends_with = [&](std::string_view suffix) { return path.ends_with(suffix); };
  if (ends_with(".html")) return "text/html";
  if (ends_with(".woff2")) return "font/woff2";
  if (ends_with(".woff")) return "font/woff";
  if (ends_with(".css")) return "text/css";
  if (ends_with(".js")) return "text/javascript";
  if (ends_with(".png")) return "image/png";
  if (ends_with(".svg")) return "image/svg+xml";
  if (ends_with(".txt")) return "text/plain";
  return "application/octet-stream";
}

// Serves varno://app/<path> from the embedded page folder; anything else is
// answered with a not-found error.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* raw = webkit_uri_scheme_request_get_path(request);
  std::string_view path = raw != nullptr ? raw : "";
  while (path.starts_with('/')) path.remove_prefix(1);
  // The root of the scheme is the page itself: "/" is empty once its slash is stripped and becomes
  // "index.html", while "/fonts/a.woff" is looked up as "fonts/a.woff".
  if (path.empty()) path = "index.html";
  const auto bytes = embedded_asset(path);
  // A null pointer, not a zero size, marks a missing file, so an embedded file of no bytes that
  // has an address is still served.
  if (bytes.data() == nullptr) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no embedded file %s", raw != nullptr ? raw : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The stream reads the embedded bytes in place and gets no destroy function, so they must stay
  // valid until WebKit has finished reading. WebKit takes its own reference to the stream, which
  // is why ours is dropped right after.
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(bytes.size()), mime_type_for(path));
  g_object_unref(stream);
}

// One pending answer to the page: the reply handle and the JavaScript context
// the reply value is made in, both kept alive until the answer is sent.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;

  // WebKit only lends the reply and the context for the length of the signal handler, and most
  // answers are sent after it has returned, so a reference is taken on each.
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  // A copy would release the same two references a second time.
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }

  // Answers {ok, value} or {ok: false, error}; the injected script resolves or
  // rejects the page's promise with the plain value.
  void send(bool ok, const nlohmann::json& payload) const {
    nlohmann::json message = nlohmann::json::object();
    message["ok"] = ok;
    message[ok ? "value" : "error"] = payload;
    // With the replace handler, bytes that are not valid UTF-8, as a Linux file name may hold,
    // become replacement characters; the default handler would throw here and the page's promise
    // would never settle.
    const std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    JSCValue* value = jsc_value_new_from_json(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

// The worker thread fills `answer` and the main loop reads it only after the task has returned, so
// no lock is needed. start_command allocates the job and command_finished frees it.
struct CommandJob {
  std::string command;
  nlohmann::json args;
  PendingReply* pending = nullptr;
  data_recovery::app::RouterAnswer answer;
};

// Runs on a pool thread and must leave `pending` alone, since its WebKit objects belong to the
// main thread. When the router gives no answer, `answer` keeps its default value and is sent as
// such.
void run_command_in_worker(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* job = static_cast<CommandJob*>(data);
  auto answer = data_recovery::app::route_command(job->command, job->args);
  if (answer) job->answer = std::move(*answer);
  g_task_return_boolean(task, TRUE);
}

// GTask calls this in the main context the task was started from, so the reply can be sent here.
// The task's boolean carries no information; the outcome is in `answer`.
void command_finished(GObject*, GAsyncResult* result, gpointer data) {
  auto* job = static_cast<CommandJob*>(data);
  (void)g_task_propagate_boolean(G_TASK(result), nullptr);
  job->pending->send(job->answer.ok, job->answer.value);
  delete job->pending;
  delete job;
}

// Starts the command on GLib's worker pool and answers on the main loop, so
// several commands run at once while the window stays responsive.
void start_command(std::string command, nlohmann::json args, PendingReply* pending) {
  auto* job = new CommandJob{std::move(command), std::move(args), pending, {}};
  GTask* task = g_task_new(nullptr, nullptr, command_finished, job);
  // The job is both the callback's data and the task's data. It gets no destroy function here
  // because command_finished deletes it, and a second owner would free it twice.
  g_task_set_task_data(task, job, nullptr);
  g_task_run_in_thread(task, run_command_in_worker);
  // The running task holds a reference of its own, so dropping ours does not end it.
  g_object_unref(task);
}

struct DialogJob {
  GtkFileChooserNative* chooser = nullptr;
  PendingReply* pending = nullptr;
};

// A cancelled dialog is not an error: the page gets {"ok": true, "value": null}, and its promise
// resolves with null.
void dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* job = static_cast<DialogJob*>(data);
  nlohmann::json path = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    // The name is null when the choice has no local path; that too is answered with null.
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = std::string(name);
      g_free(name);
    }
  }
  job->pending->send(true, path);
  delete job->pending;
  // Native choosers are not owned by GTK's window list, so this releases the reference that
  // start_dialog received when it created the chooser.
  g_object_unref(job->chooser);
  delete job;
}

// Options come from the page unchecked: a missing key, a value that is not a string, or options
// that are not an object all give the fallback.
std::string option_text(const nlohmann::json& options, const char* key, const char* fallback) {
  if (options.is_object()) {
    const auto it = options.find(key);
    if (it != options.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

// Shows the native open (single selection; a folder with "folder": true) or
// save dialog and answers the chosen path, or null when it is cancelled.
void start_dialog(GtkWindow* parent, bool save, const nlohmann::json& options, PendingReply* pending) {
  const std::string title = option_text(options, "title", save ? "Save" : "Open");
  const auto folder = options.find("folder");
  // Only a JSON true picks a folder; "true" or 1 does not, and a save dialog ignores the key.
  // find() on a value that is not an object returns end(), so null options are fine here.
  const bool pick_folder = !save && folder != options.end() && folder->is_boolean() && folder->get<bool>();
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  if (save) action = GTK_FILE_CHOOSER_ACTION_SAVE;
  if (pick_folder) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.c_str(), parent, action, save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(fc, FALSE);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    const std::string def = option_text(options, "defaultPath", "");
    if (!def.empty()) {
      // The default path is split because GTK takes folder and name separately. "/data/out.img"
      // sets folder "/data" and name "out.img"; a bare "out.img" has the dirname ".", so the
      // folder is left to GTK and only the name is filled in.
      gchar* dir = g_path_get_dirname(def.c_str());
      gchar* base = g_path_get_basename(def.c_str());
      if (g_path_is_absolute(def.c_str())) gtk_file_chooser_set_current_folder(fc, dir);
      gtk_file_chooser_set_current_name(fc, base);
      g_free(dir);
      g_free(base);
    }
  }
  // Showing the dialog returns at once, so the job lives on the heap until dialog_response frees
  // it.
  auto* job = new DialogJob{chooser, pending};
  g_signal_connect(chooser, "response", G_CALLBACK(dialog_response), job);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Every message from the injected bridge arrives here. Only the routed
// commands (the scan, the extraction and the cancel of a running one) and the
// two dialogs are reachable; anything else is answered with an error.
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer window) {
  // Made before anything is checked, so that every path below can answer. Each path must either
  // send and delete it or pass it to start_command or start_dialog, which take it over.
  auto* pending = new PendingReply(reply, jsc_value_get_context(value));
  gchar* text = jsc_value_to_json(value, 0);
  // Exceptions are turned off, so text that does not parse gives a discarded value. That is not an
  // object, so field() finds nothing in it and the message is answered as malformed.
  const nlohmann::json message = nlohmann::json::parse(text != nullptr ? text : "", nullptr, false);
  g_free(text);
  // The pointer leads into `message` and is valid only while this handler runs; the command's
  // arguments are copied before they go to the worker.
  const auto field = [&](const char* key) -> const nlohmann::json* {
    if (!message.is_object()) return nullptr;
    const auto it = message.find(key);
    return it == message.end() ? nullptr : &*it;
  };
  const nlohmann::json* kind = field("kind");
  if (kind == nullptr || !kind->is_string()) {
    pending->send(false, "malformed bridge message");
    delete pending;
    return TRUE;
  }
  const std::string k = kind->get<std::string>();
  if (k == "invoke") {
    const nlohmann::json* command = field("command");
    const nlohmann::json* args = field("args");
    // A command that is missing or not a string becomes an empty name and must still pass the
    // check below.
    const std::string name = (command != nullptr && command->is_string()) ? command->get<std::string>() : "";
    if (!data_recovery::app::is_routed_command(name)) {
      pending->send(false, fmt::format("command {} not found", name));
      delete pending;
      return TRUE;
    }
    start_command(name, args != nullptr ? *args : nlohmann::json::object(), pending);
    // TRUE claims the message for this handler; the answer itself follows later through the
    // reference held in PendingReply.
    return TRUE;
  }
  if (k == "open" || k == "save") {
    const nlohmann::json* options = field("options");
    start_dialog(GTK_WINDOW(window), k == "save", options != nullptr ? *options : nlohmann::json::object(), pending);
    return TRUE;
  }
  pending->send(false, fmt::format("bridge operation {} is not allowed", k));
  delete pending;
  return TRUE;
}

// The page's alert and confirm become native message dialogs.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  const auto type = webkit_script_dialog_get_dialog_type(dialog);
  // FALSE leaves the other kinds, such as prompt, to WebKit's own handling.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  // The page's text is passed as an argument to "%s", so a percent sign in it is shown and not
  // read as a format.
  GtkWidget* box = gtk_message_dialog_new(GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr, GTK_DIALOG_MODAL,
                                          type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
                                          type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL,
                                          "%s", webkit_script_dialog_get_message(dialog));
  // This runs a nested main loop: the handler waits for the user, but queued callbacks such as
  // command answers can still run meanwhile.
  const gint response = gtk_dialog_run(GTK_DIALOG(box));
  // Closing the box without a button gives a response other than OK and so counts as a refusal.
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
  gtk_widget_destroy(box);
  return TRUE;
}

// The view never leaves the embedded page: navigations to other schemes and
// new windows are refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string prefix = std::string(kAppScheme) + "://app/";
    if (uri == nullptr || std::strncmp(uri, prefix.c_str(), prefix.size()) != 0) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  // FALSE lets WebKit apply its default decision, which covers allowed navigations and the
  // response checks.
  return FALSE;
}

// The view that job events go to; cleared when it is destroyed, so that an
// event still queued then is dropped.
WebKitWebView* g_event_view = nullptr;

struct PendingEvent {
  std::string script;
};

// Runs on the main thread, as forget_event_view does, so g_event_view needs no lock. The view is
// tested here and not when the event is queued, because it may be destroyed in between; the event
// is freed either way.
gboolean deliver_job_event(gpointer data) {
  auto* event = static_cast<PendingEvent*>(data);
  if (g_event_view != nullptr) {
    webkit_web_view_evaluate_javascript(g_event_view, event->script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }
  delete event;
  return G_SOURCE_REMOVE;
}

// Called on the threads that run jobs: the event is handed to the main loop,
// which passes it to the injected bridge in the page.
void forward_job_event(const nlohmann::json& event) {
  const std::string text = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The JSON text is put in as a JavaScript literal, giving a call to
  // window.__VARNO___jobEvent({...}). The typeof test drops the event quietly when the page has no
  // such function at that moment.
  auto* pending = new PendingEvent{
      fmt::format("if (typeof window.{0}_jobEvent === 'function') window.{0}_jobEvent({1});", kBridgeGlobal, text)};
  // While the main loop runs, it owns the default context, so a call from a job thread is queued
  // there and not run in place.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, deliver_job_event, pending, nullptr);
}

// The comparison keeps the end of some other view from cutting off the one that receives events
// now.
void forget_event_view(GtkWidget* widget, gpointer) {
  if (g_event_view == WEBKIT_WEB_VIEW(widget)) {
    g_event_view = nullptr;
    data_recovery::app::set_job_event_sink({});
  }
}

std::string bridge_script() {
  const auto bytes = shell_assets_lookup("bridge.js");
  std::string script(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::string placeholder = "__BRIDGE_NAME__";
  for (auto at = script.find(placeholder); at != std::string::npos; at = script.find(placeholder, at)) {
    script.replace(at, placeholder.size(), kBridgeGlobal);
    // Continues after the inserted name, so replaced text is never searched again: a match at 100
    // puts in 9 characters and the search goes on from 109.
    at += std::strlen(kBridgeGlobal);
  }
  return script;
}

// The icon is optional: when it is missing or cannot be decoded, the window simply opens without
// it.
void set_window_icon(GtkWindow* window) {
  const auto png = icon_assets_lookup("128x128.png");
  if (png.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return;
  // The image is complete only once the loader has closed without error. The pixbuf belongs to the
  // loader, and the window takes its own reference before the loader is released.
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, icon);
  }
  g_object_unref(loader);
}

// Lives on build_context's stack while the thread fills it, so the thread must be joined before it
// is read or goes out of scope.
struct ContextThread {
  AppContext context;
  bool ok = false;
};

void* build_context_thread(void* data) {
  auto* out = static_cast<ContextThread*>(data);
  // Linux allows 15 characters in a thread name and refuses a longer one; this has 13.
  pthread_setname_np(pthread_self(), "context-build");
  out->context.page = embedded_asset(out->context.config.entry_page);
  // Without the embedded page the context cannot be made.
  out->ok = out->context.page.data() != nullptr && !out->context.page.empty();
  return nullptr;
}

}  // namespace

std::span<const unsigned char> embedded_asset(std::string_view path) { return page_assets_lookup(path); }

AppContext build_context() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  ContextThread work;
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, build_context_thread, &work);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error number and does not set errno, hence strerror(rc).
  if (rc != 0) fatal(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  pthread_join(thread, nullptr);
  // Unlike fatal(), this leaves through exit() with status 101, so a missing page can be told from
  // an abort.
  if (!work.ok) {
    std::fprintf(stderr, "the generated %s `Context` panicked during creation\n",
                 work.context.config.shell_name.c_str());
    std::fflush(stderr);
    std::exit(101);
  }
  return work.context;
}

WebKitWebView* open_main_window(const AppContext& context) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window, context.config.window_label.c_str());
  gtk_window_set_title(GTK_WINDOW(window), context.config.window_title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), context.config.width, context.config.height);
  gtk_window_set_role(GTK_WINDOW(window), context.config.window_label.c_str());
  set_window_icon(GTK_WINDOW(window));

  WebKitWebContext* web_context = webkit_web_context_new();
  // The scheme must be known to the context before the view loads its first address, which uses
  // it.
  webkit_web_context_register_uri_scheme(web_context, kAppScheme, serve_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  // Treats the page as a secure origin, as https is, so features limited to secure contexts remain
  // available to it.
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel, nullptr);
  const std::string signal = std::string("script-message-with-reply-received::") + kChannel;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_bridge_message), window);
  const std::string script = bridge_script();
  // Injected at document start, so the bridge exists before the page's own scripts run, and into
  // the top frame only, so embedded frames do not get it.
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  // Context and content manager can be set only at construction, which is why the view is made
  // with g_object_new. It takes its own references, so ours are dropped next.
  GtkWidget* view_widget = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, nullptr));
  g_object_unref(web_context);
  g_object_unref(content);
  WebKitWebView* view = WEBKIT_WEB_VIEW(view_widget);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  // Progress of the page's running jobs reaches it through the bridge.
  g_event_view = view;
  g_signal_connect(view, "destroy", G_CALLBACK(forget_event_view), nullptr);
  // Installed after g_event_view is set, so the first forwarded event already has a view to go to.
  data_recovery::app::set_job_event_sink(forward_job_event);

  gtk_container_add(GTK_CONTAINER(window), view_widget);
  const std::string uri = std::string(kAppScheme) + "://app/" + context.config.entry_page;
  webkit_web_view_load_uri(view, uri.c_str());
  gtk_widget_show_all(window);
  return view;
}

int run() {
  // The shell's logging goes to GLib's default writer; the system logs nothing itself.
  g_log_set_writer_func(g_log_writer_default, nullptr, nullptr);
  // The checking variant returns false when there is no display, where gtk_init would end the
  // program with its own message.
  if (!gtk_init_check(nullptr, nullptr)) {
    fatal("error while running the application: cannot open the display (is DISPLAY set? try xvfb-run -a)");
  }
  // The file dialogs come from GTK's native chooser.
  if (gtk_file_chooser_native_get_type() == G_TYPE_INVALID) fatal("valid plugin");
  const AppContext context = build_context();
  WebKitWebView* view = open_main_window(context);
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
  // Closing the window destroys it, and that ends gtk_main() below. The handler is connected
  // before the loop starts, so no close can be missed.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_main();
  return 0;
}

}  // namespace app_lib
