/*
 * Turns the Keystone sign-in options and token records into JSON text, and fills a token from a
 * parsed JSON value. To write, MarshalJSON opens the outer object, and each Write overload emits
 * one record and calls others for its sub-records, all appending to the one Writer passed along.
 * To read, ObjectReader is given a Read function for each kind of nested record. The order of
 * calls in a Write is the order of keys in the output, which the tests compare as exact text.
 */
#include "pkg/openstack/auth.h"

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace openstack {

namespace {

using platform::json::ObjectReader;
using platform::json::Path;
using platform::json::Value;
using platform::json::Writer;

// The templates below need these declared first: their Write(w, *record) calls find them by
// ordinary lookup from the template's definition, as argument-dependent lookup does not search an
// unnamed namespace. A record newly passed to WriteAlways or WriteIfSet needs its declaration here
// too.
void Write(Writer& w, const Domain& d);
void Write(Writer& w, const Role& r);
void Write(Writer& w, const User& u);
void Write(Writer& w, const Project& p);
void Write(Writer& w, const Scope& s);
void Write(Writer& w, const Token& t);
void Write(Writer& w, const Password& p);
void Write(Writer& w, const Identity& i);

// --- writing: keys in field order; "always" members are written even when
// empty (an absent record or an empty list as null), the others only when set.

void WriteStrings(Writer& w, const std::vector<std::string>& list) {
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

template <class T>
void WriteAlways(Writer& w, const char* key, const std::optional<T>& record) {
  w.Key(key);
  if (record) {
    Write(w, *record);
  } else {
    w.Null();
  }
}

template <class T>
void WriteIfSet(Writer& w, const char* key, const std::optional<T>& record) {
  // Key and value stay under one test, since a key without its value would break the object.
  if (record) {
    w.Key(key);
    Write(w, *record);
  }
}

void WriteIfSet(Writer& w, const char* key, const std::string& s) {
  if (!s.empty()) w.Key(key).String(s);
}

void Write(Writer& w, const Domain& d) {
  w.BeginObject().Key("id").String(d.ID).Key("name").String(d.Name).EndObject();
}

void Write(Writer& w, const Role& r) {
  w.BeginObject().Key("id").String(r.ID).Key("name").String(r.Name).EndObject();
}

void Write(Writer& w, const User& u) {
  w.BeginObject();
  WriteIfSet(w, "domain", u.Domain);
  // Written even when empty, so a user given by name alone goes out with "id":"".
  w.Key("id").String(u.ID).Key("name").String(u.Name).Key("password").String(u.Password);
  WriteIfSet(w, "password_expires_at", u.PasswordExpiresAt);
  w.EndObject();
}

void Write(Writer& w, const Project& p) {
  w.BeginObject().Key("id").String(p.ID).Key("parent_id").String(p.ParentID);
  w.Key("name").String(p.Name);
  // Unlike in User, an absent domain is written here as null.
  WriteAlways(w, "domain", p.Domain);
  w.Key("enabled").Bool(p.Enabled).EndObject();
}

void Write(Writer& w, const Scope& s) {
  w.BeginObject();
  WriteAlways(w, "project", s.Project);
  w.EndObject();
}

void Write(Writer& w, const Token& t) {
  w.BeginObject();
  WriteIfSet(w, "id", t.ID);
  WriteIfSet(w, "expires_at", t.ExpiresAt);
  WriteIfSet(w, "issued_at", t.IssuedAt);
  // False is left out, which matches the default of IsDomain when the key is missing.
  if (t.IsDomain) w.Key("is_domain").Bool(true);
  w.Key("methods");
  WriteStrings(w, t.Methods);
  WriteAlways(w, "user", t.User);
  WriteAlways(w, "project", t.Project);
  w.Key("roles");
  if (t.Roles.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& r : t.Roles) Write(w, r);
    w.EndArray();
  }
  w.EndObject();
}

void Write(Writer& w, const Password& p) {
  w.BeginObject();
  WriteIfSet(w, "user", p.User);
  w.EndObject();
}

void Write(Writer& w, const Identity& i) {
  w.BeginObject().Key("methods");
  WriteStrings(w, i.Methods);
  WriteIfSet(w, "password", i.Password);
  WriteIfSet(w, "token", i.Token);
  w.EndObject();
}

void Write(Writer& w, const AuthV3& a) {
  w.BeginObject();
  WriteAlways(w, "identity", a.Identity);
  WriteIfSet(w, "scope", a.Scope);
  w.EndObject();
}

// --- reading: keys the records lack are skipped, null leaves a field empty.

platform::Status ReadDomain(Value v, const Path& path, Domain& d) {
  return ObjectReader(v, path).Field("id", d.ID).Field("name", d.Name).Done();
}

platform::Status ReadRole(Value v, const Path& path, Role& r) {
  return ObjectReader(v, path).Field("id", r.ID).Field("name", r.Name).Done();
}

platform::Status ReadUser(Value v, const Path& path, User& u) {
  return ObjectReader(v, path)
      .Field("domain", u.Domain, ReadDomain)
      .Field("id", u.ID)
      .Field("name", u.Name)
      .Field("password", u.Password)
      .Field("password_expires_at", u.PasswordExpiresAt)
      .Done();
}

platform::Status ReadProject(Value v, const Path& path, Project& p) {
  return ObjectReader(v, path)
      .Field("id", p.ID)
      .Field("parent_id", p.ParentID)
      .Field("name", p.Name)
      .Field("domain", p.Domain, ReadDomain)
      .Field("enabled", p.Enabled)
      .Done();
}

// ReadRole is applied to the elements of the list, while ReadUser and ReadProject each fill one
// optional record. The path places an error, as in token.user.name.
platform::Status ReadToken(Value v, const Path& path, Token& t) {
  return ObjectReader(v, path)
      .Field("id", t.ID)
      .Field("expires_at", t.ExpiresAt)
      .Field("issued_at", t.IssuedAt)
      .Field("is_domain", t.IsDomain)
      .Field("methods", t.Methods)
      .Field("user", t.User, ReadUser)
      .Field("project", t.Project, ReadProject)
      .Field("roles", t.Roles, ReadRole)
      .Done();
}

}  // namespace

platform::Result<std::string> MarshalJSON(const AuthOptions& options) {
  Writer w;
  w.BeginObject().Key("auth");
  // Seen as its AuthV3 base, the record has no AuthURL, so that stays out of the body.
  Write(w, static_cast<const AuthV3&>(options));
  w.EndObject();
  return w.Take();
}

platform::Result<std::string> MarshalJSON(const AuthToken& token) {
  Writer w;
  w.BeginObject().Key("token");
  Write(w, static_cast<const Token&>(token));
  w.EndObject();
  return w.Take();
}

platform::Status UnmarshalJSON(Value value, AuthToken& token) {
  // Filled first in place of the caller's token, which a failure halfway therefore leaves
  // unchanged.
  std::optional<Token> inner;
  if (auto st = ObjectReader(value, Path()).Field("token", inner, ReadToken).Done(); !st) {
    return st;
  }
  // After "token":null there is nothing to move, and the call succeeds with the caller's token
  // unchanged. Otherwise every Token field is replaced, ID included, so an ID taken from a header
  // must be set after this call.
  if (inner) static_cast<Token&>(token) = std::move(*inner);
  return {};
}

}  // namespace openstack
