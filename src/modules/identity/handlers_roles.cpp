// The roles page and a person's roles tab: the clinic's roles with the catalogue and templates,
// saving (with the confirm protocol), deleting and giving one permission to a role, previewing
// the sidebar of roles being edited, the change log on screen and as a file, and the roles a
// person holds.
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "auth/auth.hpp"
#include "http/auth.hpp"
#include "http/registry.hpp"
#include "http/profile.hpp"
#include "http/respond.hpp"
#include "permission/catalogue.hpp"
#include "permission/navigation.hpp"
#include "modules/identity/roles.hpp"

namespace sv::http {

namespace {

// The catalogue and the templates are the program's own and fixed per edition: written out once,
// instead of copied and written again for every look at the roles page.
const std::string& catalogueJSON(bool hosted) {
  static const std::string clinic = json::encode(permission::ForEdition(false));
  static const std::string saas = json::encode(permission::ForEdition(true));
  return hosted ? saas : clinic;
}
const std::string& templatesJSON() {
  static const std::string text = json::encode(permission::roleTemplates());
  return text;
}

struct rolesAnswer {
  std::vector<service::Role> roles;
  bool hosted = false;
};

// {"roles": [...], "catalogue": [...], "templates": [...]}.
void writeJson(json::Writer& w, const rolesAnswer& a) {
  w.beginObject();
  w.key("roles");
  json::write(w, a.roles);
  w.key("catalogue");
  w.rawValue(catalogueJSON(a.hosted));
  w.key("templates");
  w.rawValue(templatesJSON());
  w.endObject();
}

struct permissionBody {
  std::string permission;
};
BOOST_DESCRIBE_STRUCT(permissionBody, (), (permission))

struct previewRole {
  std::string key;
  std::string opensOn;
  std::map<std::string, std::string> permissions;
};
BOOST_DESCRIBE_STRUCT(previewRole, (), (key, opensOn, permissions))

struct previewBody {
  std::vector<previewRole> roles;
};
BOOST_DESCRIBE_STRUCT(previewBody, (), (roles))

struct sidebarAnswer {
  std::vector<permission::NavItem> sidebar;
};
BOOST_DESCRIBE_STRUCT(sidebarAnswer, (), (sidebar))

struct changesAnswer {
  std::vector<service::Change> changes;
};
BOOST_DESCRIBE_STRUCT(changesAnswer, (), (changes))

struct assignBody {
  std::vector<service::Assignment> roles;
};
BOOST_DESCRIBE_STRUCT(assignBody, (), (roles))


// Not a scope of the catalogue: what a preview holds for a key sent with an empty scope.
constexpr std::string_view NoScope = "(none)";

// The person's roles page.
void writePerson(const Deps& deps, Request& req, Response& res, std::int64_t staffId) {
  answer(res, deps.Logger, [&] { return deps.Roles->Person(req.ctx, staffId); });
}

Handler rolesHandler(const Deps& deps) {
  if (!deps.Roles) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] {
      return rolesAnswer{deps.Roles->List(req.ctx), hosted(deps)};
    });
  };
}

Handler saveRoleHandler(const Deps& deps) {
  if (!deps.Roles) return notBuilt;
  return [deps](Request& req, Response& res) {
    // Warnings answer 409 {"warnings": [...]}.
    answerBody<service::RoleInput>(req, res, deps.Logger, "That role could not be read.",
                                   [&](const service::RoleInput& in) {
                                     return deps.Roles->Save(req.ctx, in, mustSession(req)->staff);
                                   });
  };
}

Handler deleteRoleHandler(const Deps& deps) {
  if (!deps.Roles) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That role could not be identified.");
    answer(res, deps.Logger, [&] { deps.Roles->Delete(req.ctx, *id, mustSession(req)->staff); });
  };
}

Handler giveRoleHandler(const Deps& deps) {
  if (!deps.Roles) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, Unreadable);
    answerBody<permissionBody>(req, res, deps.Logger, Unreadable, [&](const permissionBody& body) {
      return deps.Roles->Give(req.ctx, *id, body.permission, mustSession(req)->staff);
    });
  };
}

Handler roleSidebarHandler(const Deps& deps) {
  return [deps](Request& req, Response& res) {
    answerBody<previewBody>(req, res, deps.Logger, "Those roles could not be read.", [&](const previewBody& body) {
      std::vector<permission::Held> held;
      for (const auto& r : body.roles) {
        permission::Held h;
        if (!permission::readyMadeName(r.key).empty()) h.key = r.key;
        h.base = h.key;
        h.opensOn = r.opensOn;
        // The grants exactly as sent: a scoped rule matches only "all" or its own scope, so a key
        // sent with an empty scope meets the rules that ask for the key alone and no scoped one.
        for (const auto& [key, scope] : r.permissions) h.grants.Set(key, scope.empty() ? NoScope : scope);
        held.push_back(std::move(h));
      }
      // Whether the clinic has a ward open; an answer that cannot be read counts as none, as it
      // only hides one entry of a preview.
      const bool hasWards = readProfile(deps, req.ctx, {}).hasWards;
      return sidebarAnswer{permission::withWards(permission::sidebarOf(held), hasWards)};
    });
  };
}

Handler roleChangesHandler(const Deps& deps) {
  if (!deps.Roles) return notBuilt;
  return [deps](Request& req, Response& res) {
    answer(res, deps.Logger, [&] { return changesAnswer{deps.Roles->Changes(req.ctx, 200)}; });
  };
}

Handler roleChangesCSVHandler(const Deps& deps) {
  if (!deps.Roles) return notBuilt;
  return [deps](Request& req, Response& res) {
    // Built whole before anything is sent, so that a failure answers 500 rather than a cut file.
    std::string file;
    try {
      deps.Roles->ChangesCSV(req.ctx, file);
    } catch (const std::exception& e) {
      deps.Logger.error("exporting the role changes", {{"error", e}});
      return writeError(res, 500, "Something went wrong on the server. Try again.");
    }
    res.headers.set("Content-Type", "text/csv; charset=utf-8");
    res.headers.set("Content-Disposition", "attachment; filename=\"role-changes.csv\"");
    res.writeHeader(200);
    res.setBody(std::move(file));
  };
}

Handler personRolesHandler(const Deps& deps) {
  if (!deps.Roles) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, "That person could not be identified.");
    writePerson(deps, req, res, *id);
  };
}

Handler assignRolesHandler(const Deps& deps) {
  if (!deps.Roles) return notBuilt;
  return [deps](Request& req, Response& res) {
    auto id = pathID(req, "id");
    if (!id) return writeError(res, 400, Unreadable);
    answerBody<assignBody>(req, res, deps.Logger, Unreadable, [&](const assignBody& body) {
      deps.Roles->Assign(req.ctx, *id, body.roles, mustSession(req)->staff);
      return deps.Roles->Person(req.ctx, *id);
    });
  };
}

}  // namespace

void addRolesHandlers(Registry& r) {
  r.emplace("rolesHandler", rolesHandler);
  r.emplace("saveRoleHandler", saveRoleHandler);
  r.emplace("deleteRoleHandler", deleteRoleHandler);
  r.emplace("giveRoleHandler", giveRoleHandler);
  r.emplace("roleSidebarHandler", roleSidebarHandler);
  r.emplace("roleChangesHandler", roleChangesHandler);
  r.emplace("roleChangesCSVHandler", roleChangesCSVHandler);
  r.emplace("personRolesHandler", personRolesHandler);
  r.emplace("assignRolesHandler", assignRolesHandler);
}

}  // namespace sv::http
