#pragma once
// A classifier in a run over a real library whose images have real
// thumbnails, the Vexo fake trusted through the test CA, and a way to await
// a coroutine of the worker from the test.
//
//   JudgeRig r;
//   r.image("a1", {200, 40, 40});
//   r.label("t1", "猫");
//   auto matched = r.await(vexo_judge(r.rt(), ok(r.vexo_client()), r.db(), r.root(), r.stop(), "a1", r.labels()));
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/classification/store.hpp"
#include "shell/asio_runtime.hpp"
#include "support/fake_vexo.hpp"
#include "support/images.hpp"
#include "support/test_app.hpp"
#include "support/test_library.hpp"
#include "support/test_support.hpp"
#include "workers/classification/classifier.hpp"
#include "workers/classification/pack.hpp"
#include "workers/classification/vexo.hpp"

namespace lumenarch::workers::classification::testing {

namespace lt = lumenarch::testing;
using namespace std::chrono_literals;
using Rgb = std::array<std::uint8_t, 3>;

template <class T>
boost::asio::awaitable<void> deliver(boost::asio::awaitable<T> a, std::shared_ptr<std::promise<T>> p) {
  T v = co_await std::move(a);
  p->set_value(std::move(v));
}

struct JudgeRig {
  lt::ScopedEnv test{"LUMENARCH_TEST", "1"};
  lt::TestCa ca;
  lt::FakeVexo vexo{ca};
  lt::ScopedEnv trust{"LUMENARCH_TEST_CA_FILE", ca.ca_file().c_str()};
  lt::ScopedEnv origin{"LUMENARCH_VEXO_BASE_URL", vexo.base_url().c_str()};
  lt::TestLibrary lib;
  lt::TestApp app;
  LocalClassifier classifier{lib.paths().root / "pack"};
  shell::async::StopReceiver signal = classifier.begin_run();
  std::vector<shell::TaskHandle> tasks;

  JudgeRig() { lib.exec("DELETE FROM tags"); }

  shell::Runtime& rt() { return app.runtime(); }
  db::DbState& db() { return lib.db(); }
  std::filesystem::path root() const { return lib.paths().root; }
  RunStop stop() { return RunStop{classifier, signal}; }
  Result<VexoClient> vexo_client(std::string_view key = " vexo-key \n") { return make_vexo_client(key); }

  // An image asset whose thumbnail is a flat picture of `colour`; without a
  // colour it has no thumbnail.
  void image(const std::string& id, std::optional<Rgb> colour = Rgb{120, 120, 120}) {
    std::string thumb = "NULL";
    if (colour) {
      const auto path = lib.paths().thumbnails / (id + ".png");
      lt::images::write_png(lt::images::flat(64, 32, (*colour)[0], (*colour)[1], (*colour)[2]), path);
      thumb = lt::sql_text(path.string());
    }
    lib.add_named_asset(id, "name of " + id, 1, "ext, thumb_path", "'png', " + thumb);
  }
  void label(const std::string& id, const std::string& name, bool enabled = true, const std::string& description = "") {
    lib.exec("INSERT INTO tags (id, name, classification_description, classification_enabled) VALUES (" +
             lt::sql_text(id) + ", " + lt::sql_text(name) + ", " + lt::sql_text(description) + ", " +
             (enabled ? "1" : "0") + ")");
  }
  // A manual positive example, or a rejection.
  void example(const std::string& asset, const std::string& tag, bool positive) {
    if (positive)
      lib.exec("INSERT INTO asset_tags (asset_id, tag_id, origin) VALUES (" + lt::sql_text(asset) + ", " +
               lt::sql_text(tag) + ", 'manual')");
    else
      lib.exec("INSERT INTO local_tag_rejections (asset_id, tag_id) VALUES (" + lt::sql_text(asset) + ", " +
               lt::sql_text(tag) + ")");
  }
  std::vector<records::LocalLabel> labels() {
    auto all = core::classification::list_labels(db());
    EXPECT_TRUE(all.has_value());
    return all ? *all : std::vector<records::LocalLabel>{};
  }
  // The status as the worker sets it while judging `asset`.
  void judging(const std::string& asset) {
    classifier.update_status([&](LocalClassificationStatus& s) {
      ClassificationLabelItem item{asset, "name of " + asset, std::nullopt, 1};
      s.current_asset = item;
      s.vexo_progress = VexoProgress{item, {}, "正在等待 Vexo 返回结果…"};
    });
  }

  // Starts `a` on the runtime; the future is ready when it ends.
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> a) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    tasks.push_back(shell::spawn_task(rt(), deliver(std::move(a), p)));
    return f;
  }
  template <class T>
  T await(boost::asio::awaitable<T> a) {
    auto f = start(std::move(a));
    EXPECT_EQ(f.wait_for(60s), std::future_status::ready);
    return f.get();
  }
};

}  // namespace lumenarch::workers::classification::testing
