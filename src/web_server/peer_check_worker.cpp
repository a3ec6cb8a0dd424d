#include "web_server/peer_check_worker.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "wake/parked_completion.hpp"

namespace zelvo::web_server {

namespace net = boost::asio;

namespace {

// One lookup and the coroutine that waits for it. Whichever comes first, the verdict or the
// deadline, completes the wait; the other finds it settled.
struct Job {
    explicit Job(PeerCheckWorker::Lookup l) : lookup(std::move(l)) {}
    std::mutex mutex;
    ParkedCompletion<void(Result<>)> waiting{mutex};
    bool settled = false;
    PeerCheckWorker::Lookup lookup;
};

}  // namespace

struct PeerCheckWorker::State {
    std::mutex mutex;
    std::condition_variable work;
    std::deque<std::shared_ptr<Job>> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;

    // Threads start when lookups find none idle, so a service nobody reaches has none.
    static void submit(const std::shared_ptr<State>& state, std::shared_ptr<Job> job) {
        std::lock_guard lock(state->mutex);
        if (state->stopping) return;  // its deadline refuses it
        state->queue.push_back(std::move(job));
        if (state->idle == 0 && state->threads < PEER_CHECK_THREADS) {
            std::thread(&State::serve, state).detach();
            ++state->threads;
        } else {
            state->work.notify_one();
        }
    }

    // A thread holds the state, so it may outlive the service by the lookup it is in.
    static void serve(std::shared_ptr<State> state) {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(state->mutex);
                ++state->idle;
                state->work.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
                --state->idle;
                if (state->stopping) {
                    --state->threads;
                    return;
                }
                job = std::move(state->queue.front());
                state->queue.pop_front();
            }
            {
                std::lock_guard lock(job->mutex);
                if (job->settled) continue;  // its deadline passed while it waited for a thread
            }
            auto verdict = job->lookup();
            std::lock_guard lock(job->mutex);
            job->settled = true;
            job->waiting.complete(std::move(verdict));
        }
    }
};

PeerCheckWorker::PeerCheckWorker() : state_(std::make_shared<State>()) {}

PeerCheckWorker::~PeerCheckWorker() {
    std::deque<std::shared_ptr<Job>> dropped;
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->queue);
    state_->work.notify_all();
}

namespace {

// Not a coroutine itself: g++ 12 destroys lambdas captured in a co_await expression twice.
template <typename Token>
auto initiate_lookup(std::shared_ptr<Job> job, std::shared_ptr<PeerCheckWorker::State> state, Token token) {
    return net::async_initiate<Token, void(Result<>)>(
        [job = std::move(job), state = std::move(state)](auto handler) mutable {
            {
                std::lock_guard lock(job->mutex);
                job->waiting.park(job, std::move(handler), Result<>(fail("the owner lookup was cancelled")));
            }
            PeerCheckWorker::State::submit(state, std::move(job));
        },
        token);
}

}  // namespace

net::awaitable<Result<>> PeerCheckWorker::run(Lookup lookup, std::chrono::milliseconds deadline) {
    auto job = std::make_shared<Job>(std::move(lookup));
    net::steady_timer timer(co_await net::this_coro::executor, deadline);
    timer.async_wait([job, deadline](boost::system::error_code ec) {
        if (ec) return;
        std::lock_guard lock(job->mutex);
        if (job->settled) return;
        job->settled = true;
        job->waiting.complete(fail(fmt::format("the owner lookup took longer than {} ms", deadline.count())));
    });
    auto verdict = co_await initiate_lookup(job, state_, net::use_awaitable);
    timer.cancel();
    co_return verdict;
}

}  // namespace zelvo::web_server
