// The bodies of the platform commands, by module; the table in platform_commands.cpp names them.
// Each takes its arguments from the call and answers a value, an error, or later.
#pragma once

#include "shell/platform_commands.h"

namespace zentrova::shell {

// Declares a body with the signature the platform table stores: `host::Answer name(PlatformCall&
// call)`. It is undefined again at the end of this header.
#define ZENTROVA_PLATFORM_BODY(name) host::Answer name(PlatformCall& call)

namespace app_cmd {
// `name`, `version`, `identifier` and `shell_version` answer fields of the call's context.
// `bundle_type` answers "tar.gz" only when the install folder holds the update marker, and null
// otherwise.
ZENTROVA_PLATFORM_BODY(bundle_type);
ZENTROVA_PLATFORM_BODY(identifier);
ZENTROVA_PLATFORM_BODY(name);
// `register_listener` and `remove_listener` are defined with the event bodies. They share the
// page's listener list with `listen` and `unlisten`; `remove_listener` takes its id from "id"
// rather than "eventId".
ZENTROVA_PLATFORM_BODY(register_listener);
ZENTROVA_PLATFORM_BODY(remove_listener);
ZENTROVA_PLATFORM_BODY(shell_version);
// Answers false without reading the call.
ZENTROVA_PLATFORM_BODY(supports_multiple_windows);
ZENTROVA_PLATFORM_BODY(version);
}  // namespace app_cmd

namespace event_cmd {
// `emit` goes through the application's event bus, which reaches back-end listeners and, through
// the page sink, the page. `emit_to` goes straight to the main window's page.
ZENTROVA_PLATFORM_BODY(emit);
ZENTROVA_PLATFORM_BODY(emit_to);
// `listen` answers the new listener id, which is never 0. `unlisten` answers null whether or not a
// listener was removed.
ZENTROVA_PLATFORM_BODY(listen);
ZENTROVA_PLATFORM_BODY(unlisten);
}  // namespace event_cmd

namespace http_cmd {
// `fetch` validates the request, queues the exchange and answers a resource id. The other four
// bodies take that "rid".
ZENTROVA_PLATFORM_BODY(fetch);
// `fetch_cancel_body` runs `fetch_cancel` unchanged.
ZENTROVA_PLATFORM_BODY(fetch_cancel);
ZENTROVA_PLATFORM_BODY(fetch_cancel_body);
// `fetch_send` and `fetch_read_body` answer later: each queues the call's responder on the
// request, and the exchange thread answers it once a head, a piece or the end is there.
ZENTROVA_PLATFORM_BODY(fetch_read_body);
ZENTROVA_PLATFORM_BODY(fetch_send);
}  // namespace http_cmd

namespace image_cmd {
ZENTROVA_PLATFORM_BODY(from_bytes);
ZENTROVA_PLATFORM_BODY(from_path);
ZENTROVA_PLATFORM_BODY(new_image);
ZENTROVA_PLATFORM_BODY(rgba);
ZENTROVA_PLATFORM_BODY(size);
}  // namespace image_cmd

namespace menu_cmd {
// Some names occur in several modules, such as `set_icon` in menu_cmd and tray_cmd and `close` in
// resources_cmd and window_cmd. The namespaces keep these declarations apart.
ZENTROVA_PLATFORM_BODY(append);
ZENTROVA_PLATFORM_BODY(create_default);
ZENTROVA_PLATFORM_BODY(get);
ZENTROVA_PLATFORM_BODY(insert);
ZENTROVA_PLATFORM_BODY(is_checked);
ZENTROVA_PLATFORM_BODY(is_enabled);
ZENTROVA_PLATFORM_BODY(items);
ZENTROVA_PLATFORM_BODY(new_menu);
ZENTROVA_PLATFORM_BODY(popup);
ZENTROVA_PLATFORM_BODY(prepend);
ZENTROVA_PLATFORM_BODY(remove);
ZENTROVA_PLATFORM_BODY(remove_at);
ZENTROVA_PLATFORM_BODY(set_accelerator);
ZENTROVA_PLATFORM_BODY(set_as_app_menu);
ZENTROVA_PLATFORM_BODY(set_as_help_menu_for_nsapp);
ZENTROVA_PLATFORM_BODY(set_as_window_menu);
ZENTROVA_PLATFORM_BODY(set_as_windows_menu_for_nsapp);
ZENTROVA_PLATFORM_BODY(set_checked);
ZENTROVA_PLATFORM_BODY(set_enabled);
ZENTROVA_PLATFORM_BODY(set_icon);
ZENTROVA_PLATFORM_BODY(set_text);
ZENTROVA_PLATFORM_BODY(text);
}  // namespace menu_cmd

namespace opener_cmd {
ZENTROVA_PLATFORM_BODY(open_url);
ZENTROVA_PLATFORM_BODY(reveal_item_in_dir);
}  // namespace opener_cmd

namespace path_cmd {
ZENTROVA_PLATFORM_BODY(basename);
ZENTROVA_PLATFORM_BODY(dirname);
ZENTROVA_PLATFORM_BODY(extname);
ZENTROVA_PLATFORM_BODY(is_absolute);
ZENTROVA_PLATFORM_BODY(join);
ZENTROVA_PLATFORM_BODY(normalize);
ZENTROVA_PLATFORM_BODY(resolve);
ZENTROVA_PLATFORM_BODY(resolve_directory);
}  // namespace path_cmd

namespace process_cmd {
ZENTROVA_PLATFORM_BODY(restart);
}  // namespace process_cmd

namespace resources_cmd {
ZENTROVA_PLATFORM_BODY(close);
}  // namespace resources_cmd

namespace tray_cmd {
ZENTROVA_PLATFORM_BODY(get_by_id);
ZENTROVA_PLATFORM_BODY(new_tray);
ZENTROVA_PLATFORM_BODY(remove_by_id);
ZENTROVA_PLATFORM_BODY(set_icon);
ZENTROVA_PLATFORM_BODY(set_icon_as_template);
ZENTROVA_PLATFORM_BODY(set_icon_with_as_template);
ZENTROVA_PLATFORM_BODY(set_menu);
ZENTROVA_PLATFORM_BODY(set_show_menu_on_left_click);
ZENTROVA_PLATFORM_BODY(set_temp_dir_path);
ZENTROVA_PLATFORM_BODY(set_title);
ZENTROVA_PLATFORM_BODY(set_tooltip);
ZENTROVA_PLATFORM_BODY(set_visible);
}  // namespace tray_cmd

namespace updater_cmd {
// The updater bodies use the settings in `Facilities::updater`, which is absent when the
// configuration has no "updater" entry.
ZENTROVA_PLATFORM_BODY(check);
ZENTROVA_PLATFORM_BODY(download);
ZENTROVA_PLATFORM_BODY(download_and_install);
ZENTROVA_PLATFORM_BODY(install);
}  // namespace updater_cmd

namespace webview_cmd {
// The window and webview bodies below serve the one window, "main".
ZENTROVA_PLATFORM_BODY(get_all_webviews);
ZENTROVA_PLATFORM_BODY(internal_toggle_devtools);
ZENTROVA_PLATFORM_BODY(webview_position);
ZENTROVA_PLATFORM_BODY(webview_size);
}  // namespace webview_cmd

namespace window_cmd {
ZENTROVA_PLATFORM_BODY(activity_name);
ZENTROVA_PLATFORM_BODY(available_monitors);
ZENTROVA_PLATFORM_BODY(close);
ZENTROVA_PLATFORM_BODY(current_monitor);
ZENTROVA_PLATFORM_BODY(cursor_position);
ZENTROVA_PLATFORM_BODY(destroy);
ZENTROVA_PLATFORM_BODY(get_all_windows);
ZENTROVA_PLATFORM_BODY(inner_position);
ZENTROVA_PLATFORM_BODY(inner_size);
ZENTROVA_PLATFORM_BODY(is_always_on_top);
ZENTROVA_PLATFORM_BODY(is_closable);
ZENTROVA_PLATFORM_BODY(is_decorated);
ZENTROVA_PLATFORM_BODY(is_enabled);
ZENTROVA_PLATFORM_BODY(is_focused);
ZENTROVA_PLATFORM_BODY(is_fullscreen);
ZENTROVA_PLATFORM_BODY(is_maximizable);
ZENTROVA_PLATFORM_BODY(is_maximized);
ZENTROVA_PLATFORM_BODY(is_minimizable);
ZENTROVA_PLATFORM_BODY(is_minimized);
ZENTROVA_PLATFORM_BODY(is_resizable);
ZENTROVA_PLATFORM_BODY(is_visible);
ZENTROVA_PLATFORM_BODY(minimize);
ZENTROVA_PLATFORM_BODY(monitor_from_point);
ZENTROVA_PLATFORM_BODY(outer_position);
ZENTROVA_PLATFORM_BODY(outer_size);
ZENTROVA_PLATFORM_BODY(primary_monitor);
ZENTROVA_PLATFORM_BODY(scale_factor);
ZENTROVA_PLATFORM_BODY(scene_identifier);
ZENTROVA_PLATFORM_BODY(start_dragging);
ZENTROVA_PLATFORM_BODY(theme);
ZENTROVA_PLATFORM_BODY(title);
ZENTROVA_PLATFORM_BODY(toggle_maximize);
}  // namespace window_cmd

#undef ZENTROVA_PLATFORM_BODY

}  // namespace zentrova::shell
