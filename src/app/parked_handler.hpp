#pragma once

// A completion handler parked outside the runtime and completed from another thread. The runtime
// never hears of it until it completes, so the parking place registers with the runtime: when the
// runtime shuts down first, the parked handler is destroyed there and never posted to a runtime
// that is gone.

#include <boost/asio/execution_context.hpp>

#include <memory>
#include <mutex>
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

}  // namespace zelvo
