#pragma once
// Installing a subscriber over the facade's default, for the one receiver that must not push aside a
// tool's or a test's own subscriber.

#include <functional>
#include <memory>

#include "platform/log/log.hpp"

namespace quillmere::platform::log {

// Installs the subscriber `make` builds, but only while the default standard-error subscriber holds the
// slot; `make` receives that default, so the new subscriber can pass events on to it. False, with
// nothing changed, when another subscriber was installed.
bool install_over_default(const std::function<std::shared_ptr<Subscriber>(std::shared_ptr<Subscriber> next)>& make);

}  // namespace quillmere::platform::log
