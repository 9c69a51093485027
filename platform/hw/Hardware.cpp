#include "platform/hw/Hardware.h"

namespace hw {

namespace {
Host* g_host = nullptr;
}

Host* SetHost(Host* host) {
  Host* old = g_host;
  g_host = host;
  return old;
}
Host* CurrentHost() { return g_host; }

uint8_t PortIn(uint16_t port) { return g_host ? g_host->portIn(port) : 0xFF; }
void PortOut(uint16_t port, uint8_t value) {
  if (g_host) g_host->portOut(port, value);
}
uint8_t* LinearAddress(uint32_t linear, uint32_t length) {
  return g_host ? g_host->linear(linear, length) : nullptr;
}
uint8_t ReadSelector40(uint16_t offset) { return g_host ? g_host->readSel40(offset) : 0xFF; }
void WriteSelector40(uint16_t offset, uint8_t value) {
  if (g_host) g_host->writeSel40(offset, value);
}
uint32_t TickCount() { return g_host ? g_host->tickCount() : 0; }
int32_t LoadLibrary16(const char* fileName) { return g_host ? g_host->loadLibrary16(fileName) : 2; }
void FreeLibrary16(int32_t module) {
  if (g_host) g_host->freeLibrary16(module);
}
uint32_t GetProcAddress16(int32_t module, const char* exportName) {
  return g_host ? g_host->getProcAddress16(module, exportName) : 0;
}
uint32_t QT_Thunk(uint32_t procedure, std::span<const uint16_t> args) {
  return g_host ? g_host->thunk(procedure, args) : 0;
}

}  // namespace hw
