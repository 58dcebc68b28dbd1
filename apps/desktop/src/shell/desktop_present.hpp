#pragma once
// Free of toolkit types, for the program's own layers.

namespace lumenarch::shell {

// Any thread: the next window the desktop form raises and focuses is asked of
// the window manager as a request made now, as a user's own would be. For a
// second launch, whose user wants to see the program; other focus requests
// keep the toolkit's time, so a late one never takes the focus back from a
// window the user chose meanwhile.
void desktop_present_next_as_new_request();

}  // namespace lumenarch::shell
