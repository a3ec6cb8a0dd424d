#pragma once

// libc++ 16 has no std::move_only_function yet; the code under test uses it for parked
// completion handlers. This stand-in, force-included into the fuzz build only, does what that
// code needs: hold a move-only callable, test for one, call it.

#include <version>

#if !defined(__cpp_lib_move_only_function)

#include <memory>
#include <type_traits>
#include <utility>

namespace std {

template <typename Signature>
class move_only_function;

template <typename R, typename... Args>
class move_only_function<R(Args...)> {
public:
    move_only_function() noexcept = default;
    move_only_function(nullptr_t) noexcept {}
    template <typename F>
        requires(!is_same_v<remove_cvref_t<F>, move_only_function>)
    move_only_function(F&& f) : callable_(make_unique<Holder<decay_t<F>>>(std::forward<F>(f))) {}

    move_only_function(move_only_function&&) noexcept = default;
    move_only_function& operator=(move_only_function&&) noexcept = default;
    move_only_function& operator=(nullptr_t) noexcept {
        callable_.reset();
        return *this;
    }

    explicit operator bool() const noexcept { return callable_ != nullptr; }
    R operator()(Args... args) { return callable_->call(std::forward<Args>(args)...); }

private:
    struct Callable {
        virtual ~Callable() = default;
        virtual R call(Args... args) = 0;
    };
    template <typename F>
    struct Holder final : Callable {
        explicit Holder(F&& f) : f_(std::move(f)) {}
        explicit Holder(const F& f) : f_(f) {}
        R call(Args... args) override { return std::invoke(f_, std::forward<Args>(args)...); }
        F f_;
    };
    unique_ptr<Callable> callable_;
};

}  // namespace std

#endif
