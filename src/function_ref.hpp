#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace tarvex::ipmi
{

// A callable borrowed for the length of a call: a function that takes one
// is compiled once, not once for every lambda it is given. It must not
// outlive what it refers to, so it is taken by value as a parameter only.
template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)>
{
  public:
    // Converts implicitly, as a lambda handed to a function is.
    template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
             std::is_invocable_r_v<R, F&, Args...>) FunctionRef(F&& callable)
    noexcept :
        object(const_cast<void*>(
            static_cast<const void*>(std::addressof(callable)))),
        invoke([](void* target, Args... args) -> R {
            return (*static_cast<std::remove_reference_t<F>*>(target))(
                std::forward<Args>(args)...);
        })
    {}

    R operator()(Args... args) const
    {
        return invoke(object, std::forward<Args>(args)...);
    }

  private:
    void* object;
    R (*invoke)(void*, Args...);
};

} // namespace tarvex::ipmi
