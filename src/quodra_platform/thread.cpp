#include "quodra_platform/thread.hpp"

#include <pthread.h>

namespace quodra_platform::thread {

std::string os_name(std::string_view full) {
  return std::string(full.substr(0, OS_NAME_MAX));
}

void name_current(std::string_view full) {
  const std::string n = os_name(full);
  (void)::pthread_setname_np(::pthread_self(), n.c_str());
}

std::string current_os_name() {
  char buf[OS_NAME_MAX + 1] = {};
  if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) != 0) return {};
  return std::string(buf);
}

}  // namespace quodra_platform::thread
