#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "context/launch.hpp"
#include "webshell/shell.hpp"

namespace kestrin_gui {
namespace {

constexpr int fatal_status = 101;

struct StartupJob {
    PageAssets assets;
    std::function<webshell::ApplicationContext(PageAssets)> body;
    std::optional<webshell::ApplicationContext> result;
};

void* startup_thread(void* arg) {
    auto* job = static_cast<StartupJob*>(arg);
    pthread_setname_np(pthread_self(), "ctx-create");
    try {
        job->result.emplace(job->body(job->assets));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "thread 'ctx-create' panicked: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "thread 'ctx-create' panicked\n");
    }
    return nullptr;
}

}  // namespace

kestrin::Result<webshell::ApplicationContext> build_context_on_startup_thread(
    PageAssets assets, std::function<webshell::ApplicationContext(PageAssets)> body, std::size_t stack) {
    StartupJob job{assets, std::move(body), std::nullopt};

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, stack);
    pthread_t thread{};
    if (rc == 0) rc = pthread_create(&thread, &attr, startup_thread, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        return kestrin::make_error("unable to create thread with 8MiB stack: " + std::string(std::strerror(rc)) +
                                   " (os error " + std::to_string(rc) + ")");
    }
    pthread_join(thread, nullptr);
    if (!job.result) {
        return kestrin::make_error("the generated " + std::string(webshell::shell_name) +
                                   " `Context` panicked during creation");
    }
    return std::move(*job.result);
}

int launch(webshell::SetupHook setup, webshell::InvokeHandler invoke_handler) {
    webshell::Builder builder;
    builder.setup(std::move(setup)).invoke_handler(std::move(invoke_handler));

    auto context = build_context_on_startup_thread(embedded_page_assets());
    if (!context.ok()) {
        std::fprintf(stderr, "%s\n", context.error().c_str());
        return fatal_status;
    }

    auto app = builder.build(std::move(context.value()));
    if (!app.ok()) {
        std::fprintf(stderr, "error while running %s application: %s\n", std::string(webshell::shell_name).c_str(),
                     app.error().c_str());
        return fatal_status;
    }
    return app.value()->run();
}

int launch(StartupOptions options, AppSetup setup, webshell::InvokeHandler invoke_handler) {
    // The hook owns the options and hands them over on its one call.
    auto hook = [options = std::make_shared<std::optional<StartupOptions>>(std::move(options)),
                 setup = std::move(setup)](std::shared_ptr<webshell::AppHandle> app) -> kestrin::Status {
        if (!*options) return kestrin::make_error("the setup hook was called twice");
        StartupOptions taken = std::move(**options);
        options->reset();
        return setup(std::move(taken), std::move(app));
    };
    return launch(std::move(hook), std::move(invoke_handler));
}

}  // namespace kestrin_gui
