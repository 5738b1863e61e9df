/*
 * Two coroutines over a broker client. One fetches company info for a symbol, drops the client and
 * sends the result on a channel. The other holds a client until shutdown is signalled, then drops
 * it and logs the release.
 */
#include "kestrin/ibkr_client.hpp"

#include "kestrin/log.hpp"
#include "kestrin/text.hpp"

namespace kestrin::ibkr_client {

rt::awaitable<void> run_company_info(ibkr::BrokerClient client, std::string symbol,
                                     rt::Sender<std::optional<feed::CompanyInfo>> sender) {
    auto info = co_await ibkr::fetch_company_info(*client, symbol);
    client.reset();
    // The send result is ignored, so a closed receiver is not an error here.
    const bool sent = co_await sender.send(std::move(info));
    (void)sent;  // a session that has stopped no longer wants it
}

rt::awaitable<void> release_connection(std::string symbol, rt::ShutdownReceiver shutdown, ibkr::BrokerClient client) {
    co_await rt::wait_for_stop(shutdown);
    client.reset();
    log::info(log::target::ibkr_client, "IBKR direct connection released for {}", text::escape_for_log(symbol));
}

}  // namespace kestrin::ibkr_client
