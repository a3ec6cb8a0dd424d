#include "auto_updater/updater.hpp"

#include "app/logging.hpp"

namespace zelvo::auto_updater {

namespace net = boost::asio;

net::awaitable<Result<>> run_updater(std::filesystem::path, StopSender, StopReceiver stop_rx) {
    co_await stop_rx.wait();
    ZLOG_INFO(auto_updater, "Updater: Received stop signal, exiting...");
    co_return Result<>{};
}

}  // namespace zelvo::auto_updater
