#include "shell/runtime.hpp"

#include "shell/asio_runtime.hpp"

namespace lumenarch::shell {

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : impl_(std::make_unique<Impl>(blocking_threads == 0 ? 1 : blocking_threads)) {
  impl_->guard.emplace(boost::asio::make_work_guard(impl_->io));
  if (worker_threads == 0) worker_threads = 1;
  for (unsigned i = 0; i < worker_threads; ++i)
    impl_->workers.emplace_back([io = &impl_->io] { io->run(); });
}

Runtime::~Runtime() {
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& th : impl_->workers) th.join();
  impl_->blocking.stop();
  impl_->blocking.join();
}

void Runtime::spawn(std::move_only_function<void()> task) {
  boost::asio::post(impl_->io, std::move(task));
}

void Runtime::spawn_blocking(std::move_only_function<void()> job) {
  boost::asio::post(impl_->blocking, std::move(job));
}

}  // namespace lumenarch::shell
