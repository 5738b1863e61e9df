// The application's origin: page files from the asset provider, each HTML page with its policy.
#include <array>

#include "backend.hpp"
#include "kestrin/log.hpp"
#include "kestrin/text.hpp"

namespace webshell::gtk {
namespace {

std::string_view content_type(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> types{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".jpg", "image/jpeg"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain; charset=utf-8"},
    }};
    for (const auto& [ext, type] : types) {
        if (path.ends_with(ext)) return type;
    }
    return "application/octet-stream";
}

// The paths tried for a request, in order; the page document comes last, so an unknown path
// shows the application again.
std::vector<std::string> candidates(std::string_view path) {
    std::vector<std::string> out;
    if (path.empty() || path == "/") {
        out.emplace_back("/index.html");
        return out;
    }
    std::string p(path);
    if (p.ends_with('/')) {
        out.push_back(p + "index.html");
    } else {
        out.push_back(p);
        out.push_back(p + ".html");
        out.push_back(p + "/index.html");
    }
    out.emplace_back("/index.html");
    return out;
}

}  // namespace

void Core::serve(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    const std::string_view path = raw_path ? raw_path : "";
    if (!uri || !is_app_uri(uri)) {
        // Another host on our scheme is not the application's origin.
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not the application's origin");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }

    for (const auto& candidate : candidates(path)) {
        auto bytes = context.assets->get(candidate);
        if (!bytes) continue;

        const auto size = static_cast<gint64>(bytes->size());
        auto* heap = new std::vector<std::uint8_t>(std::move(*bytes));
        GBytes* body = g_bytes_new_with_free_func(
            heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, heap);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
        g_bytes_unref(body);

        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
        g_object_unref(stream);
        const std::string type(content_type(candidate));
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        if (context.config.csp) {
            const std::string policy = page_policy(*context.config.csp, context.assets->script_hashes(candidate));
            soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
        }
        soup_message_headers_append(headers, "Content-Type", type.c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        return;
    }

    kestrin::log::warn(log_target, "No page file for {}", kestrin::text::escape_for_log(path));
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No page file for the path");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

}  // namespace webshell::gtk
