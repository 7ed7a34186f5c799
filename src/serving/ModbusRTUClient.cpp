/*
 * Adapts the serial port driver to the request processor: each received frame is served with the
 * RTU framing, and replies are written straight to the port.
 */
#include "serving/ModbusRTUClient.h"

#include "serving/ModbusTCPServer.h"

namespace velkor {

TModbusRTUClient::TModbusRTUClient(TModbusTCPServer& server) : m_server(server) {
  m_traceSource = TraceSource{TraceSource::Kind::Rtu, &m_server};
}

TModbusRTUClient::~TModbusRTUClient() { StopThread(); }

const TDevicesList& TModbusRTUClient::Devices() const { return m_server.Devices(); }

bool TModbusRTUClient::Send(const uint8_t* bytes, size_t length) {
  Write(bytes, length);
  AddTrace(bytes, length, Source(), kTraceSent);
  return true;
}

void TModbusRTUClient::Delay(uint32_t ms) {
  WakeEvent.Wait(std::chrono::milliseconds(ms));
  // The event is cleared after each wait, so a signal that ended this delay does not end the next
  // one at once.
  WakeEvent.ResetEvent();
}

void TModbusRTUClient::DataReceived(const uint8_t* bytes, size_t count) {
  ProcessRtuFrame(*this, {bytes, count});
}

}  // namespace velkor
