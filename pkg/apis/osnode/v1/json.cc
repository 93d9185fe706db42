#include "pkg/apis/osnode/v1/json.h"

#include "platform/apimachinery/json_read.h"
#include "platform/apimachinery/meta_json.h"

namespace v1 {

namespace {

using platform::Status;
using platform::apimachinery::JSON;
using platform::json::Writer;
namespace am = platform::apimachinery;
using P = const std::string&;

void WriteIfSet(Writer& w, std::string_view key, const std::string& value) {
  if (!value.empty()) w.Key(key).String(value);
}

void WriteImage(Writer& w, const OpenStackImage& image) {
  w.BeginObject();
  w.Key("id").String(image.ID);
  w.Key("name").String(image.Name);
  w.EndObject();
}

void WriteNetwork(Writer& w, const OpenStackNetwork& network) {
  w.BeginObject();
  w.Key("id").String(network.ID);
  w.Key("name").String(network.Name);
  WriteIfSet(w, "ipv4", network.IPv4);
  w.EndObject();
}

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
  if (spec.SecurityGroups) {
    w.BeginArray();
    for (const std::string& group : *spec.SecurityGroups) w.String(group);
    w.EndArray();
  } else {
    w.Null();
  }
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

Status ReadImage(const JSON& v, P path, OpenStackImage& image) {
  return am::ReadFields(
      v, path,
      {{"id", [&](const JSON& f, P p) { return am::ReadString(f, p, image.ID); }},
       {"name", [&](const JSON& f, P p) { return am::ReadString(f, p, image.Name); }}});
}

Status ReadNetwork(const JSON& v, P path, OpenStackNetwork& network) {
  return am::ReadFields(
      v, path,
      {{"id", [&](const JSON& f, P p) { return am::ReadString(f, p, network.ID); }},
       {"name", [&](const JSON& f, P p) { return am::ReadString(f, p, network.Name); }},
       {"ipv4", [&](const JSON& f, P p) { return am::ReadString(f, p, network.IPv4); }}});
}

Status ReadServer(const JSON& v, P path, std::optional<OpenStackServer>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  OpenStackServer& server = out.emplace();
  return am::ReadFields(
      v, path,
      {{"id", [&](const JSON& f, P p) { return am::ReadString(f, p, server.ID); }},
       {"name", [&](const JSON& f, P p) { return am::ReadString(f, p, server.Name); }},
       {"ipv4", [&](const JSON& f, P p) { return am::ReadString(f, p, server.IPv4); }},
       {"status", [&](const JSON& f, P p) { return am::ReadString(f, p, server.Status); }},
       {"created", [&](const JSON& f, P p) { return am::ReadTime(f, p, server.Created); }},
       {"updated", [&](const JSON& f, P p) { return am::ReadTime(f, p, server.Updated); }}});
}

Status ReadSpec(const JSON& v, P path, OpenStackNodeSpec& s) {
  return am::ReadFields(
      v, path,
      {{"provider", [&](const JSON& f, P p) { return am::ReadString(f, p, s.Provider); }},
       {"policy", [&](const JSON& f, P p) { return am::ReadString(f, p, s.Policy); }},
       {"flavor", [&](const JSON& f, P p) { return am::ReadString(f, p, s.Flavor); }},
       {"keyPair", [&](const JSON& f, P p) { return am::ReadString(f, p, s.KeyPair); }},
       {"region", [&](const JSON& f, P p) { return am::ReadString(f, p, s.Region); }},
       {"availabilityZone",
        [&](const JSON& f, P p) { return am::ReadString(f, p, s.AvailabilityZone); }},
       {"userData", [&](const JSON& f, P p) { return am::ReadString(f, p, s.UserData); }},
       {"securityGroups",
        [&](const JSON& f, P p) { return am::ReadStringList(f, p, s.SecurityGroups); }},
       {"tags", [&](const JSON& f, P p) { return am::ReadStringMap(f, p, s.Tags); }},
       {"image", [&](const JSON& f, P p) { return ReadImage(f, p, s.Image); }},
       {"networks",
        [&](const JSON& f, P p) { return am::ReadList(f, p, s.Networks, ReadNetwork); }}});
}

Status ReadStatus(const JSON& v, P path, OpenStackNodeStatus& s) {
  return am::ReadFields(
      v, path,
      {{"nodeid", [&](const JSON& f, P p) { return am::ReadString(f, p, s.NodeID); }},
       {"phase", [&](const JSON& f, P p) { return am::ReadString(f, p, s.Phase); }},
       {"description", [&](const JSON& f, P p) { return am::ReadString(f, p, s.Description); }},
       {"created", [&](const JSON& f, P p) { return am::ReadTime(f, p, s.Created); }},
       {"updated", [&](const JSON& f, P p) { return am::ReadTime(f, p, s.Updated); }},
       {"server", [&](const JSON& f, P p) { return ReadServer(f, p, s.Server); }}});
}

Status ReadNode(const JSON& v, P path, OpenStackNode& node) {
  return am::ReadFields(
      v, path,
      {am::KindField(node),
       am::APIVersionField(node),
       {"metadata", [&](const JSON& f, P p) { return am::ReadObjectMeta(f, p, node); }},
       {"spec", [&](const JSON& f, P p) { return ReadSpec(f, p, node.Spec); }},
       {"status", [&](const JSON& f, P p) { return ReadStatus(f, p, node.Status); }}});
}

Status ReadNodeList(const JSON& v, P path, OpenStackNodeList& list) {
  return am::ReadFields(
      v, path,
      {am::KindField(list),
       am::APIVersionField(list),
       {"metadata", [&](const JSON& f, P p) { return am::ReadListMeta(f, p, list); }},
       {"items", [&](const JSON& f, P p) { return am::ReadList(f, p, list.Items, ReadNode); }}});
}

template <class Record, class Read>
Status UnmarshalInto(std::string_view text, Record& out, Read read) {
  auto doc = am::ParseJSON(text);
  if (!doc) return std::unexpected(doc.error());
  Record fresh;
  if (auto st = read(*doc, "", fresh); !st) return st;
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

Status Unmarshal(std::string_view text, OpenStackNode& out) {
  return UnmarshalInto(text, out, ReadNode);
}

Status Unmarshal(std::string_view text, OpenStackNodeList& out) {
  return UnmarshalInto(text, out, ReadNodeList);
}

}  // namespace v1
