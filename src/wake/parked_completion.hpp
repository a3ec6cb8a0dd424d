#pragma once

// A completion handler parked outside the runtime and completed from another thread. The runtime
// never hears of it until it completes, so the parking place registers with the runtime: when the
// runtime shuts down first, the parked handler is destroyed there and never posted to a runtime
// that is gone.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zelvo {

class Parking {
public:
    virtual ~Parking() = default;
    // Destroys whatever is parked and refuses further completions.
    virtual void abandon() = 0;
};

class ParkingRegistry : public boost::asio::execution_context::service {
public:
    using key_type = ParkingRegistry;
    static inline boost::asio::execution_context::id id;

    explicit ParkingRegistry(boost::asio::execution_context& context) : service(context) {}

    void add(const std::shared_ptr<Parking>& parking) {
        std::lock_guard lock(mutex_);
        std::erase_if(parkings_, [](const auto& p) { return p.expired(); });
        parkings_.push_back(parking);
    }

private:
    void shutdown() override {
        std::vector<std::weak_ptr<Parking>> parkings;
        {
            std::lock_guard lock(mutex_);
            parkings.swap(parkings_);
        }
        for (const auto& p : parkings)
            if (auto parking = p.lock()) parking->abandon();
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<Parking>> parkings_;
};

template <typename Signature>
class ParkedCompletion;

// At most one parked completion handler, guarded by its owner's mutex: park() and complete() run with
// that lock held, so the owner decides at once between completing, parking and completing later. The
// completion is posted to the handler's executor under that lock (a work guard keeps the runtime
// running meanwhile), so an owner whose end must wait for a post in flight takes the lock first.
// A member of the owner, which is held by a shared_ptr.
template <typename... Args>
class ParkedCompletion<void(Args...)> final : public Parking {
public:
    using Completion = std::move_only_function<void(Args...)>;

    explicit ParkedCompletion(std::mutex& mutex) : mutex_(mutex) {}

    // Runtime thread, lock held. Parks `handler`, registers with its runtime (once per runtime) and
    // turns a cancellation of the handler into a completion with `on_cancel`. `owner` holds this.
    template <typename Owner, typename Handler>
    void park(const std::shared_ptr<Owner>& owner, Handler handler, Args... on_cancel) {
        namespace net = boost::asio;
        auto executor = net::get_associated_executor(handler);
        auto cancel_slot = net::get_associated_cancellation_slot(handler);
        // The work guard travels with the posted completion and is released on the runtime's thread.
        completion_ = [executor, cancel_slot, work = net::make_work_guard(executor),
                       handler = std::move(handler)](Args... args) mutable {
            net::post(executor, [work = std::move(work), cancel_slot, handler = std::move(handler),
                                 ... args = std::move(args)]() mutable {
                if (cancel_slot.is_connected()) cancel_slot.clear();
                std::move(handler)(std::move(args)...);
            });
        };
        const std::shared_ptr<ParkedCompletion> self(owner, this);
        auto& context = net::query(executor, net::execution::context);
        if (registered_with_ != &context) {
            net::use_service<ParkingRegistry>(context).add(self);
            registered_with_ = &context;
        }
        if (cancel_slot.is_connected())
            cancel_slot.assign(
                [weak = std::weak_ptr(self), ... on_cancel = std::move(on_cancel)](net::cancellation_type) {
                    if (auto parked = weak.lock()) {
                        std::lock_guard lock(parked->mutex_);
                        parked->complete(on_cancel...);
                    }
                });
    }

    // Lock held.
    bool parked() const { return static_cast<bool>(completion_); }

    // Any thread, lock held: posts the parked completion, if any.
    void complete(Args... args) {
        if (auto completion = take()) completion(std::move(args)...);
    }

    // Lock held: the parked completion, to be destroyed once the lock is released (destroying a
    // handler may end a task whose own destructors take the lock).
    [[nodiscard]] Completion take() { return std::exchange(completion_, nullptr); }

    // The runtime is shutting down.
    void abandon() override {
        Completion dropped;
        std::lock_guard lock(mutex_);
        dropped = take();
    }

private:
    std::mutex& mutex_;
    Completion completion_;
    const boost::asio::execution_context* registered_with_ = nullptr;
};

}  // namespace zelvo
