#pragma once

// The Keystone Identity v3 token request and response records, and their JSON
// form. Field names follow the JSON members; an std::optional member is a
// sub-record that may be absent.

#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/json/document.h"

namespace openstack {

struct Domain {
  std::string ID;
  std::string Name;
};

struct Role {
  std::string ID;
  std::string Name;
};

struct User {
  std::optional<openstack::Domain> Domain;
  std::string ID;
  std::string Name;
  std::string Password;
  std::string PasswordExpiresAt;  // timestamp text as Keystone sends it
};

struct Project {
  std::string ID;
  std::string ParentID;
  std::string Name;
  std::optional<openstack::Domain> Domain;
  bool Enabled = false;
};

struct Scope {
  std::optional<openstack::Project> Project;
};

// The token as Keystone describes it. Its ID travels in the X-Subject-Token
// header, not in the body.
struct Token {
  std::string ID;
  std::string ExpiresAt;
  std::string IssuedAt;
  bool IsDomain = false;
  std::vector<std::string> Methods;
  std::optional<openstack::User> User;
  std::optional<openstack::Project> Project;
  // A null element of Keystone's list reads as an empty Role.
  std::vector<Role> Roles;
};

struct Password {
  std::optional<openstack::User> User;
};

struct Identity {
  std::vector<std::string> Methods;
  std::optional<openstack::Password> Password;
  std::optional<openstack::Token> Token;
};

struct AuthV3 {
  std::optional<openstack::Identity> Identity;
  std::optional<openstack::Scope> Scope;
};

// The argument of Authenticate. The AuthV3 fields are reached directly and
// travel as the "auth" object; AuthURL is never sent.
struct AuthOptions : AuthV3 {
  std::string AuthURL;  // Keystone v3 base URL
};

// The result of Authenticate and Validate: the "token" object of Keystone's
// answer, with the ID from the X-Subject-Token header.
struct AuthToken : Token {};

// Compact JSON in field order, with the system's escaping; cannot fail but
// keeps the shape of an encoder.
platform::Result<std::string> MarshalJSON(const AuthOptions& options);
platform::Result<std::string> MarshalJSON(const AuthToken& token);

// Reads Keystone's answer. Unknown members are skipped, null leaves a field
// empty, a member of the wrong type fails.
platform::Status UnmarshalJSON(platform::json::Value value, AuthToken& token);

}  // namespace openstack
