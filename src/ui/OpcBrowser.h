#pragma once
// What the two OPC dialogs ask of a server, as plain calls over UaClient: the servers a
// discovery server knows, the children of a node, the properties of a node. No Qt here and
// no threads: the dialogs run these calls on a worker (ui/OpcWorker.h), each bounded by the
// time-out given, so a server that does not answer costs a message, never a frozen window.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "opc/UaClient.h"

namespace velkor {

// The local discovery server's well-known address.
inline constexpr char kOpcDiscoveryUrl[] = "opc.tcp://localhost:4840";

struct OpcServerEntry {
  std::string name;
  std::string url;
};
// The data servers (not clients, not discovery servers) that the server at discoveryUrl
// knows, one entry per opc.tcp:// URL; throws OpcError when it does not answer in time.
std::vector<OpcServerEntry> DiscoverOpcServers(const std::string& discoveryUrl,
                                               std::chrono::milliseconds timeout);

// Node classes as OPC UA numbers them.
inline constexpr uint32_t kNodeClassObject = 1, kNodeClassVariable = 2, kNodeClassView = 128;

struct OpcBrowseNode {
  std::string nodeId;  // text form, "ns=1;s=Tank.Level"
  std::string name;    // display name, else browse name
  uint32_t nodeClass = 0;
};
struct OpcNodeProperty {
  std::string name, value;
};

struct OpcBrowserOptions {
  std::chrono::milliseconds timeout{3000};
  // References per Browse answer (0: as the server likes); the rest come by BrowseNext.
  uint32_t browsePageSize = 0;
};

class OpcBrowser {
 public:
  explicit OpcBrowser(OpcBrowserOptions options = {});
  // A session on the server; throws OpcError.
  void Connect(const std::string& endpointUrl);
  bool Connected() const { return m_client.Connected(); }
  // Forward hierarchical references of nodeId, in the server's order.
  std::vector<OpcBrowseNode> Children(const std::string& nodeId);
  // NodeId, BrowseName, NodeClass, DataType, AccessLevel, Value and its status, for the
  // attributes the node has.
  std::vector<OpcNodeProperty> Properties(const std::string& nodeId);

 private:
  opc::UaClient m_client;
};

// A value as the property list shows it: numbers in the C locale, times in UTC, arrays in
// brackets (the first 20 elements).
std::string OpcValueText(const opc::UaVariant& value);
// "чтение, запись" and the other access bits by name.
std::string OpcAccessLevelText(uint32_t accessLevel);

}  // namespace velkor
