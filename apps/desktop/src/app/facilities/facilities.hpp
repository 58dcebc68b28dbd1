#pragma once
// The shell facility operations this build serves, each a command body
// reached through the capability check ("shell.<facility>.<operation>").
#include <string>

#include "shell/command.hpp"

namespace lumenarch::app::facilities {

using shell::CommandCall;

// app: what the shell reports about the program.
void app_bundle_type(CommandCall call);
void app_identifier(CommandCall call);
void app_name(CommandCall call);
void app_shell_version(CommandCall call);
void app_supports_multiple_windows(CommandCall call);
void app_version(CommandCall call);

// deep_link
void deep_link_current(CommandCall call);

// dialog: the platform's file and message dialogs.
void dialog_message(CommandCall call);
void dialog_open(CommandCall call);
void dialog_save(CommandCall call);

// event
void event_emit(CommandCall call);
void event_emit_to(CommandCall call);

// fs: every path checked against the file-system scope first.
void fs_create_directory(CommandCall call);
void fs_exists(CommandCall call);
void fs_read_directory(CommandCall call);
void fs_read_file(CommandCall call);
void fs_read_text_file(CommandCall call);
void fs_read_text_file_lines(CommandCall call);
void fs_read_text_file_lines_next(CommandCall call);

// opener
void opener_open(CommandCall call);
// Whether the opener takes `address`: a mailto:, tel:, http:// or https://
// address with a word character after the scheme.
bool opener_allows(const std::string& address);

// path
void path_base_name(CommandCall call);
void path_directory_name(CommandCall call);
void path_extension(CommandCall call);
void path_is_absolute(CommandCall call);
void path_join(CommandCall call);
void path_normalize(CommandCall call);
void path_resolve(CommandCall call);
void path_resolve_directory(CommandCall call);

// process
void process_restart(CommandCall call);

// updater
void updater_check(CommandCall call);
void updater_download(CommandCall call);
void updater_download_and_install(CommandCall call);
void updater_install(CommandCall call);

// webview: the webviews of the program, the calling one's place and size.
void webview_list_all(CommandCall call);
void webview_position(CommandCall call);
void webview_size(CommandCall call);

// window: the calling window in the window registry.
void window_close(CommandCall call);
void window_inner_position(CommandCall call);
void window_inner_size(CommandCall call);
void window_is_always_on_top(CommandCall call);
void window_is_closable(CommandCall call);
void window_is_decorated(CommandCall call);
void window_is_focused(CommandCall call);
void window_is_maximizable(CommandCall call);
void window_is_minimizable(CommandCall call);
void window_is_minimized(CommandCall call);
void window_is_resizable(CommandCall call);
void window_is_visible(CommandCall call);
void window_list_all(CommandCall call);
void window_minimize(CommandCall call);
void window_set_focus(CommandCall call);
void window_set_size(CommandCall call);
void window_show(CommandCall call);
void window_start_dragging(CommandCall call);
void window_title(CommandCall call);

}  // namespace lumenarch::app::facilities
