#include "platform/apimachinery/meta_json.h"

namespace platform::apimachinery {

namespace {

void WriteStringIfSet(json::Writer& w, std::string_view key, const std::string& value) {
  if (!value.empty()) w.Key(key).String(value);
}

void WriteStringMapIfSet(json::Writer& w, std::string_view key,
                         const std::optional<StringMap>& map) {
  if (!map || map->empty()) return;
  // std::map keeps keys in byte order, the order Kubernetes writes them in.
  w.Key(key).BeginObject();
  for (const auto& [k, v] : *map) w.Key(k).String(v);
  w.EndObject();
}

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
  if (e.Time) WriteTime(w.Key("time"), *e.Time);
  WriteStringIfSet(w, "fieldsType", e.FieldsType);
  if (e.FieldsV1) w.Key("fieldsV1").Raw(e.FieldsV1->empty() ? "null" : *e.FieldsV1);
  WriteStringIfSet(w, "subresource", e.Subresource);
  w.EndObject();
}

template <class T, class WriteElement>
void WriteListIfSet(json::Writer& w, std::string_view key,
                    const std::optional<std::vector<T>>& list, WriteElement write_element) {
  if (!list || list->empty()) return;
  w.Key(key).BeginArray();
  for (const T& element : *list) write_element(w, element);
  w.EndArray();
}

Status ReadOwnerReference(const JSON& v, const std::string& path, OwnerReference& r) {
  return ReadFields(
      v, path,
      {{"apiVersion",
        [&](const JSON& f, const std::string& p) { return ReadString(f, p, r.APIVersion); }},
       {"kind", [&](const JSON& f, const std::string& p) { return ReadString(f, p, r.Kind); }},
       {"name", [&](const JSON& f, const std::string& p) { return ReadString(f, p, r.Name); }},
       {"uid", [&](const JSON& f, const std::string& p) { return ReadString(f, p, r.UID); }},
       {"controller",
        [&](const JSON& f, const std::string& p) { return ReadOptionalBool(f, p, r.Controller); }},
       {"blockOwnerDeletion", [&](const JSON& f, const std::string& p) {
          return ReadOptionalBool(f, p, r.BlockOwnerDeletion);
        }}});
}

Status ReadManagedFieldsEntry(const JSON& v, const std::string& path, ManagedFieldsEntry& e) {
  return ReadFields(
      v, path,
      {{"manager",
        [&](const JSON& f, const std::string& p) { return ReadString(f, p, e.Manager); }},
       {"operation",
        [&](const JSON& f, const std::string& p) { return ReadString(f, p, e.Operation); }},
       {"apiVersion",
        [&](const JSON& f, const std::string& p) { return ReadString(f, p, e.APIVersion); }},
       {"time",
        [&](const JSON& f, const std::string& p) { return ReadOptionalTime(f, p, e.Time); }},
       {"fieldsType",
        [&](const JSON& f, const std::string& p) { return ReadString(f, p, e.FieldsType); }},
       {"fieldsV1", [&](const JSON& f, const std::string& p) { return ReadRaw(f, p, e.FieldsV1); }},
       {"subresource",
        [&](const JSON& f, const std::string& p) { return ReadString(f, p, e.Subresource); }}});
}

}  // namespace

void WriteTime(json::Writer& w, const Time& t) {
  if (t.IsZero()) {
    w.Null();
  } else {
    w.String(FormatRFC3339(t));
  }
}

void WriteTypeMetaFields(json::Writer& w, const TypeMeta& t) {
  WriteStringIfSet(w, "kind", t.Kind);
  WriteStringIfSet(w, "apiVersion", t.APIVersion);
}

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

Field KindField(TypeMeta& t) {
  return {"kind", [&t](const JSON& f, const std::string& p) { return ReadString(f, p, t.Kind); }};
}

Field APIVersionField(TypeMeta& t) {
  return {"apiVersion",
          [&t](const JSON& f, const std::string& p) { return ReadString(f, p, t.APIVersion); }};
}

Status ReadObjectMeta(const JSON& v, std::string_view path, ObjectMeta& m) {
  using P = const std::string&;
  return ReadFields(
      v, path,
      {{"name", [&](const JSON& f, P p) { return ReadString(f, p, m.Name); }},
       {"generateName", [&](const JSON& f, P p) { return ReadString(f, p, m.GenerateName); }},
       {"namespace", [&](const JSON& f, P p) { return ReadString(f, p, m.Namespace); }},
       {"selfLink", [&](const JSON& f, P p) { return ReadString(f, p, m.SelfLink); }},
       {"uid", [&](const JSON& f, P p) { return ReadString(f, p, m.UID); }},
       {"resourceVersion", [&](const JSON& f, P p) { return ReadString(f, p, m.ResourceVersion); }},
       {"generation", [&](const JSON& f, P p) { return ReadInt64(f, p, m.Generation); }},
       {"creationTimestamp",
        [&](const JSON& f, P p) { return ReadTime(f, p, m.CreationTimestamp); }},
       {"deletionTimestamp",
        [&](const JSON& f, P p) { return ReadOptionalTime(f, p, m.DeletionTimestamp); }},
       {"deletionGracePeriodSeconds",
        [&](const JSON& f, P p) { return ReadOptionalInt64(f, p, m.DeletionGracePeriodSeconds); }},
       {"labels", [&](const JSON& f, P p) { return ReadStringMap(f, p, m.Labels); }},
       {"annotations", [&](const JSON& f, P p) { return ReadStringMap(f, p, m.Annotations); }},
       {"ownerReferences",
        [&](const JSON& f, P p) { return ReadList(f, p, m.OwnerReferences, ReadOwnerReference); }},
       {"finalizers", [&](const JSON& f, P p) { return ReadStringList(f, p, m.Finalizers); }},
       {"managedFields", [&](const JSON& f, P p) {
          return ReadList(f, p, m.ManagedFields, ReadManagedFieldsEntry);
        }}});
}

Status ReadListMeta(const JSON& v, std::string_view path, ListMeta& m) {
  using P = const std::string&;
  return ReadFields(
      v, path,
      {{"selfLink", [&](const JSON& f, P p) { return ReadString(f, p, m.SelfLink); }},
       {"resourceVersion", [&](const JSON& f, P p) { return ReadString(f, p, m.ResourceVersion); }},
       {"continue", [&](const JSON& f, P p) { return ReadString(f, p, m.Continue); }},
       {"remainingItemCount",
        [&](const JSON& f, P p) { return ReadOptionalInt64(f, p, m.RemainingItemCount); }}});
}

}  // namespace platform::apimachinery
