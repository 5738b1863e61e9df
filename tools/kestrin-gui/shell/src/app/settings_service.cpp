#include "app/settings_service.hpp"

#include <exception>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrin_gui {

namespace asio = boost::asio;

SettingsService::SettingsService(std::shared_ptr<SettingsStore> store) : store_(std::move(store)) {}

SettingsService::~SettingsService() { thread_.join(); }

kestrin::rt::awaitable<kestrin::Status> SettingsService::update(std::function<void(SavedSettings&)> change,
                                                                KeyChange key) {
    auto run = [this, change = std::move(change), key = std::move(key)]() -> kestrin::Status {
        try {
            return store_->update(change, key);
        } catch (const std::exception& e) {
            return kestrin::make_error(std::string("cannot save the settings: ") + e.what());
        }
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(kestrin::Status)>(
        [this, run = std::move(run)](auto handler) mutable {
            // The caller's executor is kept busy until the answer is back on it.
            auto caller = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(thread_, [run = std::move(run), handler = std::move(handler), caller]() mutable {
                kestrin::Status outcome = run();
                auto ex = caller.get_executor();
                asio::post(ex, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                    std::move(handler)(std::move(outcome));
                });
            });
        },
        asio::use_awaitable);
}

}  // namespace kestrin_gui
