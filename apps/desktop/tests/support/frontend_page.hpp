#pragma once
// What the front end's end-to-end tests share: the helpers every script in
// a page starts with, where their pictures go, what a failed test leaves.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/value.hpp"
#include "support/desktop_session.hpp"

namespace lumenarch::testing {

// build/frontend-artefacts/<name>, the folder made: screenshots are kept
// there whatever the outcome, to be looked at.
std::filesystem::path artefact(const std::string& name);

// The page helpers every script starts with (a test file adds its own after
// them): the text of the script the front end's build makes of
// frontend/src/test/e2e, read once. The same text serves pages, extension
// tabs and service workers.
const std::string& page_prelude();

// `body` run in the page of `window` after page_prelude() and `helpers` (the test
// file's own): its value as JSON text, or "err:<text>".
std::string run_page(DesktopSession& session, std::string_view window, std::string_view helpers, std::string_view body,
                     std::chrono::milliseconds timeout);

// A command through the socket bridge; a failure fails the test.
json::Value bridge_call(DesktopSession& session, std::string_view cmd, std::string_view args = "{}");

// A real pointer drag on the session's display: the button goes down at
// (x0, y0), the pointer moves by (dx, dy) five times, past GTK's drag
// threshold so the source starts its drag, then moves over (x1, y1) until
// `arrived` says the page below saw the drag (90 s at most), and the button
// goes up there. False when the drag never arrived or xdotool failed.
bool pointer_drag(DesktopSession& session, int x0, int y0, int dx, int dy, int x1, int y1,
                  const std::function<bool()>& arrived);

// A real right click at (x, y) of the root, over `window`'s page: true when
// the page got it and nothing of the engine opened over the page, neither a
// menu window nor a grab that would take the next click; a left click at
// the same place follows and must reach the page.
bool right_click_stays_with_page(DesktopSession& session, std::string_view window, int x, int y);

// After a failed test: the main window's picture (<test>-failed.png) and
// the program's output on stderr.
void keep_failure(DesktopSession& session);

}  // namespace lumenarch::testing
