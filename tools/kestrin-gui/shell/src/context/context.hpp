// The application context of the viewer: product, window "main", content security policy,
// page-access rules, page assets and icon.
#pragma once

#include <string_view>

#include "context/page_assets.hpp"
#include "webshell/context.hpp"

namespace kestrin_gui {

inline constexpr std::string_view product_name = "Vyra";
inline constexpr std::string_view shell_version = "0.1.0";
inline constexpr std::string_view identifier = "com.brantle.kestrin";
inline constexpr std::string_view content_security_policy = "default-src 'self'; style-src 'self' 'unsafe-inline';";

// Builds the whole context; the table is moved into the asset provider. Throws only on a fault
// of the build (a constant that does not parse).
webshell::ApplicationContext build_application_context(PageAssets assets);
webshell::ApplicationContext create_context(PageAssets assets);

// The body of the start-up thread: builds the context from the table handed to it.
webshell::ApplicationContext context_thread_main(PageAssets assets);

}  // namespace kestrin_gui
