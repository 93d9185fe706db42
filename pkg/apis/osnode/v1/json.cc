/*
 * Turns OpenStackNode and OpenStackNodeList records into JSON text and back. Marshal runs
 * WriteJSON on a new Writer, and the Write helpers walk down the record, each adding one complete
 * value right after the key its caller has written. Unmarshal parses the text first, then hands
 * the root to ReadNode or ReadNodeList, which pass the nested Read functions to an ObjectReader as
 * callbacks. Key names are spelled out separately on the two sides, so adding or renaming a field
 * means changing both its writer and its reader.
 */
#include "pkg/apis/osnode/v1/json.h"

#include "platform/apimachinery/meta_json.h"
#include "platform/json/parse.h"
#include "platform/json/reader.h"

namespace v1 {

namespace {

using platform::Status;
using platform::json::ObjectReader;
using platform::json::Path;
using platform::json::Value;
using platform::json::Writer;
namespace am = platform::apimachinery;

// Drops the key altogether for an empty string, so the text does not tell an unset value from an
// empty one.
void WriteIfSet(Writer& w, std::string_view key, const std::string& value) {
  if (!value.empty()) w.Key(key).String(value);
}

void WriteImage(Writer& w, const OpenStackImage& image) {
  w.BeginObject();
  w.Key("id").String(image.ID);
  w.Key("name").String(image.Name);
  w.EndObject();
}

// The id and name are written even when empty, ipv4 only when set: a network of "1", "a" and ""
// gives an object with just the keys id and name.
void WriteNetwork(Writer& w, const OpenStackNetwork& network) {
  w.BeginObject();
  w.Key("id").String(network.ID);
  w.Key("name").String(network.Name);
  WriteIfSet(w, "ipv4", network.IPv4);
  w.EndObject();
}

// The four strings disappear when empty, but both time keys are written regardless, so a server
// with nothing set still gives an object.
void WriteServer(Writer& w, const OpenStackServer& server) {
  w.BeginObject();
  WriteIfSet(w, "id", server.ID);
  WriteIfSet(w, "name", server.Name);
  WriteIfSet(w, "ipv4", server.IPv4);
  WriteIfSet(w, "status", server.Status);
  am::WriteTime(w.Key("created"), server.Created);
  am::WriteTime(w.Key("updated"), server.Updated);
  w.EndObject();
}

void WriteSpec(Writer& w, const OpenStackNodeSpec& spec) {
  w.BeginObject();
  w.Key("provider").String(spec.Provider);
  w.Key("policy").String(spec.Policy);
  w.Key("flavor").String(spec.Flavor);
  w.Key("keyPair").String(spec.KeyPair);
  w.Key("region").String(spec.Region);
  w.Key("availabilityZone").String(spec.AvailabilityZone);
  w.Key("userData").String(spec.UserData);
  w.Key("securityGroups");
  // The key is already out and needs a value, so an absent list becomes null, while a present
  // empty one becomes [].
  if (spec.SecurityGroups) {
    w.BeginArray();
    for (const std::string& group : *spec.SecurityGroups) w.String(group);
    w.EndArray();
  } else {
    w.Null();
  }
  // Unlike securityGroups, an absent map and an empty one look the same here: no key at all. A
  // std::map iterates in key order, so equal maps give the same text however they were filled.
  if (spec.Tags && !spec.Tags->empty()) {
    w.Key("tags").BeginObject();
    for (const auto& [key, value] : *spec.Tags) w.Key(key).String(value);
    w.EndObject();
  }
  WriteImage(w.Key("image"), spec.Image);
  if (spec.Networks && !spec.Networks->empty()) {
    w.Key("networks").BeginArray();
    for (const OpenStackNetwork& network : *spec.Networks) WriteNetwork(w, network);
    w.EndArray();
  }
  w.EndObject();
}

void WriteStatus(Writer& w, const OpenStackNodeStatus& status) {
  w.BeginObject();
  w.Key("nodeid").String(status.NodeID);
  w.Key("phase").String(status.Phase);
  w.Key("description").String(status.Description);
  am::WriteTime(w.Key("created"), status.Created);
  am::WriteTime(w.Key("updated"), status.Updated);
  if (status.Server) WriteServer(w.Key("server"), *status.Server);
  w.EndObject();
}

Status ReadImage(Value v, const Path& path, OpenStackImage& image) {
  return ObjectReader(v, path).Field("id", image.ID).Field("name", image.Name).Done();
}

Status ReadNetwork(Value v, const Path& path, OpenStackNetwork& network) {
  return ObjectReader(v, path)
      .Field("id", network.ID)
      .Field("name", network.Name)
      .Field("ipv4", network.IPv4)
      .Done();
}

Status ReadServer(Value v, const Path& path, OpenStackServer& server) {
  return ObjectReader(v, path)
      .Field("id", server.ID)
      .Field("name", server.Name)
      .Field("ipv4", server.IPv4)
      .Field("status", server.Status)
      .Field("created", server.Created, am::ReadTime)
      .Field("updated", server.Updated, am::ReadTime)
      .Done();
}

Status ReadSpec(Value v, const Path& path, OpenStackNodeSpec& s) {
  return ObjectReader(v, path)
      .Field("provider", s.Provider)
      .Field("policy", s.Policy)
      .Field("flavor", s.Flavor)
      .Field("keyPair", s.KeyPair)
      .Field("region", s.Region)
      .Field("availabilityZone", s.AvailabilityZone)
      .Field("userData", s.UserData)
      .Field("securityGroups", s.SecurityGroups)
      .Field("tags", s.Tags)
      .Field("image", s.Image, ReadImage)
      .Field("networks", s.Networks, ReadNetwork)
      .Done();
}

// ReadServer fills a plain record although Server is optional, so it runs without having to deal
// with absence itself.
Status ReadStatus(Value v, const Path& path, OpenStackNodeStatus& s) {
  return ObjectReader(v, path)
      .Field("nodeid", s.NodeID)
      .Field("phase", s.Phase)
      .Field("description", s.Description)
      .Field("created", s.Created, am::ReadTime)
      .Field("updated", s.Updated, am::ReadTime)
      .Field("server", s.Server, ReadServer)
      .Done();
}

Status ReadNode(Value v, const Path& path, OpenStackNode& node) {
  ObjectReader r(v, path);
  // The type fields sit beside metadata, spec and status in the same JSON object, so the helper
  // adds them to this one reader and a single Done reports on them all. The metadata is a base
  // class of the node, hence the cast to reach it as a record of its own.
  am::ReadTypeMetaFields(r, node)
      .Field("metadata", static_cast<am::ObjectMeta&>(node), am::ReadObjectMeta)
      .Field("spec", node.Spec, ReadSpec)
      .Field("status", node.Status, ReadStatus);
  return r.Done();
}

Status ReadNodeList(Value v, const Path& path, OpenStackNodeList& list) {
  ObjectReader r(v, path);
  am::ReadTypeMetaFields(r, list)
      .Field("metadata", static_cast<am::ListMeta&>(list), am::ReadListMeta)
      .Field("items", list.Items, ReadNode);
  return r.Done();
}

// Reads into a fresh record, so that a failed read leaves `out` as it was.
template <class Record, class Read>
Status UnmarshalInto(std::string_view text, Record& out, Read read) {
  auto doc = platform::json::Parse(text);
  if (!doc) return platform::Forward(doc);
  Record fresh;
  if (auto st = read(doc->Root(), Path(), fresh); !st) return st;
  // Replaces the whole record, so nothing that `out` held before survives, even for keys the text
  // does not have.
  out = std::move(fresh);
  return {};
}

}  // namespace

void WriteJSON(Writer& w, const OpenStackNode& node) {
  w.BeginObject();
  am::WriteTypeMetaFields(w, node);
  am::WriteObjectMeta(w.Key("metadata"), node);
  WriteSpec(w.Key("spec"), node.Spec);
  WriteStatus(w.Key("status"), node.Status);
  w.EndObject();
}

void WriteJSON(Writer& w, const OpenStackNodeList& list) {
  w.BeginObject();
  am::WriteTypeMetaFields(w, list);
  am::WriteListMeta(w.Key("metadata"), list);
  w.Key("items");
  // Absent items become null and an empty list [], as with securityGroups. Each item goes through
  // the single-node WriteJSON, so it carries its own type fields and metadata.
  if (list.Items) {
    w.BeginArray();
    for (const OpenStackNode& node : *list.Items) WriteJSON(w, node);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
}

std::string Marshal(const OpenStackNode& node) {
  Writer w;
  WriteJSON(w, node);
  return w.Take();
}

std::string Marshal(const OpenStackNodeList& list) {
  Writer w;
  WriteJSON(w, list);
  return w.Take();
}

// The record type is deduced from `out`, so the reader passed along must be the one that fills
// that type.
Status Unmarshal(std::string_view text, OpenStackNode& out) {
  return UnmarshalInto(text, out, ReadNode);
}

Status Unmarshal(std::string_view text, OpenStackNodeList& out) {
  return UnmarshalInto(text, out, ReadNodeList);
}

}  // namespace v1
