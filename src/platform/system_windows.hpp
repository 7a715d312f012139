#pragma once
// The System of a Windows computer (built only for Windows).

namespace sv::platform {

class System;

System& windowsSystem();

}  // namespace sv::platform
