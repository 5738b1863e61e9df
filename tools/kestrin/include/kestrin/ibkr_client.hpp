// The broker session's holder tasks: the company information task and the release of the
// session's own client reference at the stop.
#pragma once

#include <optional>
#include <string>

#include "kestrin/feed.hpp"
#include "kestrin/ibkr.hpp"
#include "kestrin/runtime/channel.hpp"
#include "kestrin/runtime/watch.hpp"

namespace kestrin::ibkr_client {

// Awaits fetch_company_info, sends its outcome (present or absent) once, ignoring whether the
// receiver is still there, and ends, letting go of the client.
rt::awaitable<void> run_company_info(ibkr::BrokerClient client, std::string symbol,
                                     rt::Sender<std::optional<feed::CompanyInfo>> sender);

// Holds `client` until the stop signal is true or its sender is gone, then lets go of it and
// logs "IBKR direct connection released for {symbol}" under kestrin::ibkr_client.
rt::awaitable<void> release_connection(std::string symbol, rt::ShutdownReceiver shutdown, ibkr::BrokerClient client);

}  // namespace kestrin::ibkr_client
