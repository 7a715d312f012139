#pragma once
// The sidebar a person sees, computed from the roles they hold today. The web client shows
// exactly this list, in this order. A ready-made role has a fixed list; a role of the clinic's
// own gets the entries its permissions call for, by a fixed rule table. Lists of several roles
// merge by href (an entry's identity), first seen first. Pure functions over constant data.

#include <string>
#include <vector>

#include "core/record.hpp"
#include "permission/catalogue.hpp"

namespace sv::permission {

// One sidebar entry; two entries with the same href are the same entry.
struct NavItem {
  std::string label;
  std::string href;
  std::string icon;
  friend bool operator==(const NavItem&, const NavItem&) = default;
};
BOOST_DESCRIBE_STRUCT(NavItem, (), (label, href, icon))

// The fixed list of a ready-made role key, a fresh copy; empty for any other key.
std::vector<NavItem> readyMadeNav(std::string_view key);
// The sidebar of one role: a ready-made role's fixed list (its opensOn and grants play no part),
// else the rule table's entries for its grants, with the entry of its opensOn moved first.
std::vector<NavItem> roleNav(const Held& role);
// The merged sidebar of a person's roles, in their order: the union by href, first seen first.
// Entries of different sections under one label are named with their section ("Lab reports").
std::vector<NavItem> sidebarOf(const std::vector<Held>& roles);
// The list without the "/ward" entry when the clinic has no ward open; unchanged otherwise.
std::vector<NavItem> withWards(std::vector<NavItem> items, bool hasWards);
// The display names of the roles, in order.
std::vector<std::string> roleNames(const std::vector<Held>& roles);

}  // namespace sv::permission
