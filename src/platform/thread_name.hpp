#pragma once

namespace zelvo::platform {

// Names the calling thread for debuggers and system tools; failures are ignored.
void set_current_thread_name(const char* name);

}  // namespace zelvo::platform
