// Asynchronous key state: whether a key or mouse button is held down now, as
// the system reports it, for the virtual keys of Shift, Ctrl, Alt and the
// mouse buttons. Read from Qt's view of the keyboard modifiers and mouse
// buttons, completed by a tracker of the input events the application saw.
#pragma once

#include <cstdint>

inline constexpr int VK_MBUTTON_CODE = 0x04;

// Bit 15 set (a negative value) when the key is held down now; 0 otherwise.
int16_t GetAsyncKeyState(int virtualKey);

// Installs (once) the application-wide tracker of key and mouse events that
// the key state is read from. Idempotent; needs a QGuiApplication.
void InstallInputStateTracker();
