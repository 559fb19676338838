// The reference of bench_startup: the least a WebKitGTK 4.1 window needs to reach the page's first
// command call. It serves the Hub's own page from the same asset table through the same `hub` scheme
// (secure and CORS-enabled), injects the real bridge script at document start into the top frame, and
// on the first `invoke` message appends "call <command>" to the trace file, as the Hub's trace does,
// and quits. No application state, no command thread, no single instance, no tray. With `--stay` it
// keeps running after that call (unanswered) until it is ended, so its idle memory can be read.
// Usage: bench_startup_reference <trace file> [--stay]. Run by bench_startup, not by hand.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "context/app_context.h"
#include "platform/shell/assets.h"
#include "platform/shell/gtk_shell.h"
#include "platform/shell/shell.h"

namespace {

struct Reference {
  const hub::shell::AssetTable* assets = nullptr;
  std::string trace_file;
  bool stay = false;
  bool called = false;
};

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* reference = static_cast<const Reference*>(data);
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<hub::shell::ServedAsset> served;
  if (uri.starts_with(hub::shell::app_origin)) {
    served = hub::shell::resolve_request(*reference->assets, uri.substr(hub::shell::app_origin.size()));
  }
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(served->bytes.data(), served->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(served->bytes.size()));
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// The first invoke is the measured moment: traced like the Hub's, then the loop ends (no answer).
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*, gpointer data) {
  auto* reference = static_cast<Reference*>(data);
  if (reference->called || !jsc_value_is_object(value)) return FALSE;
  JSCValue* kind = jsc_value_object_get_property(value, "kind");
  JSCValue* command = jsc_value_object_get_property(value, "command");
  gchar* kind_text = jsc_value_to_string(kind);
  gchar* command_text = jsc_value_to_string(command);
  if (std::string_view(kind_text) == "invoke") {
    reference->called = true;
    if (std::FILE* out = std::fopen(reference->trace_file.c_str(), "a")) {
      std::fprintf(out, "call %s\n", command_text);
      std::fclose(out);
    }
    if (!reference->stay) gtk_main_quit();
  }
  g_free(command_text);
  g_free(kind_text);
  g_object_unref(command);
  g_object_unref(kind);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  const bool stay = argc == 3 && std::string_view(argv[2]) == "--stay";
  if (argc != 2 && !stay) {
    std::fprintf(stderr, "usage: bench_startup_reference <trace file> [--stay]\n");
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "Cannot open the display.\n");
    return 1;
  }
  auto context = hub::context::build_app_context(hub::context::product_assets());
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return 1;
  }
  auto script = hub::shell::bridge_script("bench-reference-channel", context->identity.version);
  if (!script) {
    std::fprintf(stderr, "%s\n", script.error().c_str());
    return 1;
  }
  Reference reference{.assets = context->assets, .trace_file = argv[1], .stay = stay};

  const std::string scheme(hub::shell::app_scheme);
  WebKitWebContext* web_context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), &on_scheme_request, &reference,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::hub", G_CALLBACK(&on_message), &reference);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "hub", nullptr);
  WebKitUserScript* user_script =
      webkit_user_script_new(script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), context->main_window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), context->main_window.width, context->main_window.height);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  const std::string address = std::string(hub::shell::app_origin) + "/" + context->main_window.url_path;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), address.c_str());

  gtk_main();
  gtk_widget_destroy(window);
  g_object_unref(content);
  return reference.called ? 0 : 1;
}
