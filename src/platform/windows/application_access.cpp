#include "platform/application_access.hpp"

namespace zelvo::platform {

// Not yet on this system: the route is not found and the request refused.
audio_capture::ApplicationAccess make_application_access() { return {}; }

}  // namespace zelvo::platform
