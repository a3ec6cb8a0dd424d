#pragma once

// Shared by the HTTPS client realisations: a blocking transfer runs on a thread of its own and hands
// the response head and body pieces to the runtime that awaits them. The transfer thread waits while
// the reader is a few pieces behind, so memory stays bounded whatever the body's size.

#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/https_client.hpp"
#include "wake/parked_completion.hpp"

namespace zelvo::platform::detail {

using Clock = std::chrono::steady_clock;

enum class WaitEnd { ready, timed_out, cancelled };

class TransferChannel : public std::enable_shared_from_this<TransferChannel> {
public:
    static constexpr std::size_t PIECES_AHEAD = 4;

    // --- transfer thread ---

    void deliver_head(unsigned status, std::string content_type) {
        std::lock_guard lock(mutex_);
        if (head_ready_) return;
        head_ready_ = true;
        status_ = status;
        content_type_ = std::move(content_type);
        wake_waiter();
    }

    // False once the reader has gone: the transfer should stop.
    bool deliver_piece(std::string piece) {
        std::unique_lock lock(mutex_);
        space_.wait(lock, [&] { return abandoned_ || pieces_.size() < PIECES_AHEAD; });
        if (abandoned_) return false;
        pieces_.push_back(std::move(piece));
        wake_waiter();
        return true;
    }

    void finish(std::optional<Error> error) {
        std::lock_guard lock(mutex_);
        finished_ = true;
        error_ = std::move(error);
        wake_waiter();
    }

    bool abandoned() const {
        std::lock_guard lock(mutex_);
        return abandoned_;
    }

    // --- runtime ---

    void abandon() {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
        space_.notify_all();
    }

    bool head_ready() const {
        std::lock_guard lock(mutex_);
        return head_ready_;
    }
    unsigned status() const { return status_; }  // stable once the head is ready
    const std::string& content_type() const { return content_type_; }

    std::optional<Error> error() const {
        std::lock_guard lock(mutex_);
        return error_;
    }

    // A piece, an empty piece at the end of the body, or the transfer's error.
    Result<std::string> take_piece() {
        std::lock_guard lock(mutex_);
        if (!pieces_.empty()) {
            auto piece = std::move(pieces_.front());
            pieces_.pop_front();
            space_.notify_all();
            return piece;
        }
        if (error_) return std::unexpected(*error_);
        return std::string();
    }

    enum class Want { head, piece };

    // Completes once the wanted event (or the transfer's end) has happened, on time_out(), or when
    // the awaiting task is cancelled, whichever comes first. Not a coroutine: g++ 12 destroys
    // lambdas captured in a co_await expression twice.
    boost::asio::awaitable<WaitEnd> wait(Want want) {
        namespace net = boost::asio;
        return net::async_initiate<decltype(net::use_awaitable), void(WaitEnd)>(
            [self = shared_from_this(), want](auto handler) {
                std::lock_guard lock(self->mutex_);
                self->waiter_.park(self, std::move(handler), WaitEnd::cancelled);
                self->want_ = want;
                if (self->ready(want)) self->waiter_.complete(WaitEnd::ready);
            },
            net::use_awaitable);
    }

    // Ends the pending wait, if any: the deadline has passed.
    void time_out() {
        std::lock_guard lock(mutex_);
        waiter_.complete(WaitEnd::timed_out);
    }

private:
    bool ready(Want want) const { return finished_ || (want == Want::head ? head_ready_ : !pieces_.empty()); }

    // Lock held.
    void wake_waiter() {
        if (ready(want_)) waiter_.complete(WaitEnd::ready);
    }

    mutable std::mutex mutex_;
    std::condition_variable space_;
    bool head_ready_ = false;
    unsigned status_ = 0;
    std::string content_type_;
    std::deque<std::string> pieces_;
    bool finished_ = false;
    bool abandoned_ = false;
    std::optional<Error> error_;
    Want want_ = Want::head;
    ParkedCompletion<void(WaitEnd)> waiter_{mutex_};
};

// How the response's transfer thread is let go when the response is dropped.
enum class OnDrop {
    join,    // the transfer notices the abandonment within moments
    detach,  // a blocking call may hold it until its own time-out; it owns all it touches
};

class ThreadedResponse final : public HttpsResponse {
public:
    ThreadedResponse(std::shared_ptr<TransferChannel> channel, std::thread thread, OnDrop on_drop,
                     std::chrono::milliseconds deadline)
        : channel_(std::move(channel)),
          thread_(std::move(thread)),
          on_drop_(on_drop),
          deadline_(deadline),
          expires_(Clock::now() + deadline) {}
    ~ThreadedResponse() override {
        channel_->abandon();
        if (!thread_.joinable()) return;
        if (on_drop_ == OnDrop::join) thread_.join();
        else thread_.detach();
    }

    unsigned status() const override { return channel_->status(); }
    const std::string& content_type() const override { return channel_->content_type(); }

    boost::asio::awaitable<Result<std::string>> read_piece() override {
        if (auto ended = co_await wait(TransferChannel::Want::piece); !ended)
            co_return fail("error reading a body from connection", std::move(ended.error()));
        auto piece = channel_->take_piece();
        if (!piece) co_return fail("error reading a body from connection", piece.error());
        co_return piece;
    }

    // Waits for the transfer; past the deadline or once cancelled the transfer is abandoned.
    boost::asio::awaitable<Result<>> wait(TransferChannel::Want want) {
        if (ended_) co_return std::unexpected(*ended_);
        // The deadline is the whole exchange's: a time-out that arrives late still finds it passed.
        boost::asio::steady_timer deadline(co_await boost::asio::this_coro::executor, expires_);
        deadline.async_wait([channel = channel_](boost::system::error_code ec) {
            if (!ec) channel->time_out();
        });
        const WaitEnd end = co_await channel_->wait(want);
        deadline.cancel();
        if (end == WaitEnd::ready) co_return Result<>{};
        ended_ = end == WaitEnd::timed_out
                     ? Error(fmt::format("operation timed out: the transfer took longer than {} ms", deadline_.count()))
                     : Error("operation cancelled");
        channel_->abandon();
        co_return std::unexpected(*ended_);
    }

private:
    std::shared_ptr<TransferChannel> channel_;
    std::thread thread_;
    OnDrop on_drop_;
    std::chrono::milliseconds deadline_;
    Clock::time_point expires_;
    std::optional<Error> ended_;
};

// Runs `perform(channel)` (the blocking transfer) on a thread of its own and awaits the head.
template <typename Perform>
boost::asio::awaitable<Result<std::unique_ptr<HttpsResponse>>> start_transfer(std::string url,
                                                                              std::chrono::milliseconds deadline,
                                                                              OnDrop on_drop, Perform perform) {
    auto channel = std::make_shared<TransferChannel>();
    std::unique_ptr<ThreadedResponse> response;
    try {
        response = std::make_unique<ThreadedResponse>(
            channel, std::thread([channel, perform = std::move(perform)]() mutable { perform(*channel); }), on_drop,
            deadline);
    } catch (const std::system_error& e) {
        co_return fail(fmt::format("error sending request for url ({})", url), Error(e.what()));
    }
    auto waited = co_await response->wait(TransferChannel::Want::head);
    if (waited && !channel->head_ready())
        waited = std::unexpected(channel->error().value_or(Error("the transfer ended without a response")));
    if (!waited) co_return fail(fmt::format("error sending request for url ({})", url), std::move(waited.error()));
    co_return std::unique_ptr<HttpsResponse>(std::move(response));
}

}  // namespace zelvo::platform::detail
