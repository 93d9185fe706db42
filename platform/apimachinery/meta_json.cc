/*
 * Writes object and list metadata as JSON and reads it back into the same records. The writers
 * emit keys in the order of their statements, and small helpers leave out empty strings, maps and
 * lists. The readers chain the known keys on an ObjectReader and finish with Done, whose status
 * they return; nested records and times are handled by passing in a reader function. A key added
 * on one side needs its partner on the other, or the value is lost in a round trip.
 */
#include "platform/apimachinery/meta_json.h"

namespace platform::apimachinery {

namespace {

void WriteStringIfSet(json::Writer& w, std::string_view key, const std::string& value) {
  if (!value.empty()) w.Key(key).String(value);
}

// Absent and present-but-empty maps both write nothing, so the difference between them does not
// survive in the JSON.
void WriteStringMapIfSet(json::Writer& w, std::string_view key,
                         const std::optional<StringMap>& map) {
  if (!map || map->empty()) return;
  // std::map keeps keys in byte order, the order Kubernetes writes them in.
  w.Key(key).BeginObject();
  for (const auto& [k, v] : *map) w.Key(k).String(v);
  w.EndObject();
}

// The four strings are written even when empty, unlike those in the other records here. The two
// flags depend on presence rather than value, so a present false appears as false.
void WriteOwnerReference(json::Writer& w, const OwnerReference& r) {
  w.BeginObject();
  w.Key("apiVersion").String(r.APIVersion);
  w.Key("kind").String(r.Kind);
  w.Key("name").String(r.Name);
  w.Key("uid").String(r.UID);
  if (r.Controller) w.Key("controller").Bool(*r.Controller);
  if (r.BlockOwnerDeletion) w.Key("blockOwnerDeletion").Bool(*r.BlockOwnerDeletion);
  w.EndObject();
}

void WriteManagedFieldsEntry(json::Writer& w, const ManagedFieldsEntry& e) {
  w.BeginObject();
  WriteStringIfSet(w, "manager", e.Manager);
  WriteStringIfSet(w, "operation", e.Operation);
  WriteStringIfSet(w, "apiVersion", e.APIVersion);
  // Presence decides whether the key appears; a present zero time gives "time":null.
  if (e.Time) WriteTime(w.Key("time"), *e.Time);
  WriteStringIfSet(w, "fieldsType", e.FieldsType);
  // An empty text is not a JSON value and would leave the key without one, so null is written in
  // its place. Other text goes in as it is and must already be valid JSON.
  if (e.FieldsV1) w.Key("fieldsV1").Raw(e.FieldsV1->empty() ? "null" : *e.FieldsV1);
  WriteStringIfSet(w, "subresource", e.Subresource);
  w.EndObject();
}

// The callback must write exactly one JSON value for each element, since it runs directly inside
// the open array.
template <class T, class WriteElement>
void WriteListIfSet(json::Writer& w, std::string_view key,
                    const std::optional<std::vector<T>>& list, WriteElement write_element) {
  if (!list || list->empty()) return;
  w.Key(key).BeginArray();
  for (const T& element : *list) write_element(w, element);
  w.EndArray();
}

Status ReadOwnerReference(json::Value v, const json::Path& path, OwnerReference& r) {
  return json::ObjectReader(v, path)
      .Field("apiVersion", r.APIVersion)
      .Field("kind", r.Kind)
      .Field("name", r.Name)
      .Field("uid", r.UID)
      .Field("controller", r.Controller)
      .Field("blockOwnerDeletion", r.BlockOwnerDeletion)
      .Done();
}

// The field set is taken as raw text instead of being decoded, which keeps its keys in the order
// they came in.
Status ReadManagedFieldsEntry(json::Value v, const json::Path& path, ManagedFieldsEntry& e) {
  return json::ObjectReader(v, path)
      .Field("manager", e.Manager)
      .Field("operation", e.Operation)
      .Field("apiVersion", e.APIVersion)
      .Field("time", e.Time, ReadTime)
      .Field("fieldsType", e.FieldsType)
      .Raw("fieldsV1", e.FieldsV1)
      .Field("subresource", e.Subresource)
      .Done();
}

}  // namespace

// Writes only a value, so inside an object the key has to be written first. Callers do both in one
// step with WriteTime(w.Key("time"), t).
void WriteTime(json::Writer& w, const Time& t) {
  if (t.IsZero()) {
    w.Null();
  } else {
    w.String(FormatRFC3339(t));
  }
}

// Opens and closes no object: the caller must already be inside one and can add more keys
// afterwards.
void WriteTypeMetaFields(json::Writer& w, const TypeMeta& t) {
  WriteStringIfSet(w, "kind", t.Kind);
  WriteStringIfSet(w, "apiVersion", t.APIVersion);
}

// The order of these statements is the order of the keys in the output, so moving one changes the
// text.
void WriteObjectMeta(json::Writer& w, const ObjectMeta& m) {
  w.BeginObject();
  WriteStringIfSet(w, "name", m.Name);
  WriteStringIfSet(w, "generateName", m.GenerateName);
  WriteStringIfSet(w, "namespace", m.Namespace);
  WriteStringIfSet(w, "selfLink", m.SelfLink);
  WriteStringIfSet(w, "uid", m.UID);
  WriteStringIfSet(w, "resourceVersion", m.ResourceVersion);
  if (m.Generation != 0) w.Key("generation").Int(m.Generation);
  // A record-valued time is always written, null when zero.
  WriteTime(w.Key("creationTimestamp"), m.CreationTimestamp);
  if (m.DeletionTimestamp) WriteTime(w.Key("deletionTimestamp"), *m.DeletionTimestamp);
  // Tests presence, not value: a period of 0 is written, whereas a generation of 0 is left out
  // above.
  if (m.DeletionGracePeriodSeconds) {
    w.Key("deletionGracePeriodSeconds").Int(*m.DeletionGracePeriodSeconds);
  }
  WriteStringMapIfSet(w, "labels", m.Labels);
  WriteStringMapIfSet(w, "annotations", m.Annotations);
  WriteListIfSet(w, "ownerReferences", m.OwnerReferences, WriteOwnerReference);
  WriteListIfSet(w, "finalizers", m.Finalizers,
                 [](json::Writer& out, const std::string& s) { out.String(s); });
  WriteListIfSet(w, "managedFields", m.ManagedFields, WriteManagedFieldsEntry);
  w.EndObject();
}

void WriteListMeta(json::Writer& w, const ListMeta& m) {
  w.BeginObject();
  WriteStringIfSet(w, "selfLink", m.SelfLink);
  WriteStringIfSet(w, "resourceVersion", m.ResourceVersion);
  WriteStringIfSet(w, "continue", m.Continue);
  if (m.RemainingItemCount) w.Key("remainingItemCount").Int(*m.RemainingItemCount);
  w.EndObject();
}

// The target changes only for null or a text that parses. A wrong type gives an error with the
// path, while a text that does not parse passes on the parser's own error.
Status ReadTime(json::Value v, const json::Path& path, Time& out) {
  if (v.IsNull()) {
    out = Time();
    return {};
  }
  if (!v.IsString()) return std::unexpected(json::TypeMismatch(v.Kind(), path.String(), "Time"));
  auto parsed = ParseRFC3339(v.AsString());
  if (!parsed) return Forward(parsed);
  out = *parsed;
  return {};
}

// Does not call Done, so the caller can chain further fields and must finish the reader itself to
// learn of a failure.
json::ObjectReader& ReadTypeMetaFields(json::ObjectReader& r, TypeMeta& t) {
  return r.Field("kind", t.Kind).Field("apiVersion", t.APIVersion);
}

// The path is the prefix for error messages: starting from "metadata", a bad flag in the first
// owner is reported at "metadata.ownerReferences[0].controller".
Status ReadObjectMeta(json::Value v, const json::Path& path, ObjectMeta& m) {
  return json::ObjectReader(v, path)
      .Field("name", m.Name)
      .Field("generateName", m.GenerateName)
      .Field("namespace", m.Namespace)
      .Field("selfLink", m.SelfLink)
      .Field("uid", m.UID)
      .Field("resourceVersion", m.ResourceVersion)
      .Field("generation", m.Generation)
      .Field("creationTimestamp", m.CreationTimestamp, ReadTime)
      .Field("deletionTimestamp", m.DeletionTimestamp, ReadTime)
      .Field("deletionGracePeriodSeconds", m.DeletionGracePeriodSeconds)
      .Field("labels", m.Labels)
      .Field("annotations", m.Annotations)
      .Field("ownerReferences", m.OwnerReferences, ReadOwnerReference)
      .Field("finalizers", m.Finalizers)
      .Field("managedFields", m.ManagedFields, ReadManagedFieldsEntry)
      .Done();
}

Status ReadListMeta(json::Value v, const json::Path& path, ListMeta& m) {
  return json::ObjectReader(v, path)
      .Field("selfLink", m.SelfLink)
      .Field("resourceVersion", m.ResourceVersion)
      .Field("continue", m.Continue)
      .Field("remainingItemCount", m.RemainingItemCount)
      .Done();
}

}  // namespace platform::apimachinery
