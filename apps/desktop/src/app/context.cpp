#include "app/context.hpp"

#include "base/vocabulary.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <pthread.h>

namespace lumenarch::app {

Context generated_context() {
  return Context{.identifier = std::string(kAppIdentifier), .product_name = std::string(kProductName)};
}

namespace {

constexpr size_t kConfigStack = 8u * 1024 * 1024;

void* build_on_thread(void* out) {
  try {
    *static_cast<std::optional<Context>*>(out) = generated_context();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the generated application context panicked during its creation: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(101);
  } catch (...) {
    std::fputs("the generated application context panicked during its creation\n", stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }
  return nullptr;
}

[[noreturn]] void no_thread() {
  std::fputs("unable to create thread with 8MiB stack\n", stderr);
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace

Context build_context_on_config_thread() {
  std::optional<Context> out;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) no_thread();
  if (pthread_attr_setstacksize(&attr, kConfigStack) != 0) no_thread();
  pthread_t th;
  int rc = pthread_create(&th, &attr, &build_on_thread, &out);
  pthread_attr_destroy(&attr);
  if (rc != 0) no_thread();
  pthread_join(th, nullptr);
  return std::move(*out);
}

}  // namespace lumenarch::app
