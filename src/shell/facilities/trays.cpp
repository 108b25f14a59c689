/*
 * Implements the tray-icon commands. Each icon the page makes is a TrayResource in the resource
 * table, found by its page id through a scan of all tray resources. The application's own icon, id
 * "main", is wrapped as a resource only when first requested and is marked app-owned, so closing
 * that resource keeps the icon, and the id cannot be used to create or remove an icon. Tray menus
 * are menu resources translated by tray_menu_of. refresh_tray_menus reapplies them after the model
 * changes, and clicks go back through activate_tray_menu_item.
 */
#include "shell/facilities/trays.h"

#include "shell/facilities/bodies.h"
#include "shell/facilities/facilities.h"
#include "shell/facilities/images.h"

namespace zentrova::shell {

namespace {

// Scans every tray resource; the first one with that id is returned.
std::shared_ptr<TrayResource> find_tray(Facilities& f, const std::string& id) {
  for (auto& [rid, t] : f.resources.all<TrayResource>()) {
    if (t->id == id) return t;
  }
  return nullptr;
}

// The application's own icon as a resource, made the first time the page asks for it.
std::shared_ptr<TrayResource> app_tray(const PlatformContext& ctx) {
  Facilities& f = *ctx.facilities;
  // Later calls reuse the resource made by the first call.
  if (auto t = find_tray(f, "main")) return t;
  auto tray = ctx.app.state<Tray>();
  if (!tray) return nullptr;
  std::shared_ptr<TrayIcon> icon;
  {
    // The handles are read under handles_mu; with no handles or no icon there is nothing to wrap,
    // and the result is nullptr.
    std::lock_guard lock(tray->handles_mu);
    if (tray->handles) icon = tray->handles->icon;
  }
  if (!icon) return nullptr;
  auto r = std::make_shared<TrayResource>();
  r->id = "main";
  r->icon = std::move(icon);
  r->app_owned = true;
  // The rid is not kept here; get_by_id finds it later with id_of.
  f.resources.add(r);
  return r;
}

// Fails the call when the rid names no tray icon, or when the icon was let go by close.
std::shared_ptr<TrayResource> tray_arg(PlatformCall& call) {
  auto t = call.facilities().resources.get<TrayResource>(call.arg<ResourceId>("rid"), "tray icon");
  if (!t) fail_parameter(t.error());
  if (!(*t)->icon) fail_parameter("the tray icon was removed");
  return std::move(t).value();
}

// null means no picture; any value but an unsigned number is rejected.
std::optional<Picture> image_value(Facilities& f, const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_number_unsigned()) fail_parameter("an icon is an image resource id");
  auto image = f.resources.get<ImageResource>(v.get<ResourceId>(), "image");
  if (!image) fail_parameter(image.error());
  return (*image)->picture;
}

// null clears the menu; only a "menu" or "submenu" node is accepted.
std::shared_ptr<MenuNode> menu_value(Facilities& f, const Json& v) {
  if (v.is_null()) return nullptr;
  if (!v.is_number_unsigned()) fail_parameter("a tray menu is a menu resource id");
  auto menu = f.resources.get<MenuNode>(v.get<ResourceId>(), "menu");
  if (!menu) fail_parameter(menu.error());
  if (!(*menu)->container()) fail_parameter("a tray menu is a menu");
  return std::move(menu).value();
}

// An icon without its own menu gets default_tray_menu when it is the application's, and an empty
// menu otherwise.
Status apply_menu(TrayResource& t) {
  if (t.menu) return t.icon->set_menu(tray_menu_of(*t.menu));
  return t.icon->set_menu(t.app_owned ? default_tray_menu() : std::vector<TrayMenuItem>{});
}

// The context without a strong hold on the facilities (the icon's callbacks live in them).
struct WeakCtx {
  // A copy of the context with its facilities pointer cleared; lock() gives back a full context
  // only while the facilities still exist, and nullopt after that.
  PlatformContext ctx;
  std::weak_ptr<Facilities> facilities;
  std::optional<PlatformContext> lock() const {
    auto f = facilities.lock();
    if (!f) return std::nullopt;
    PlatformContext out = ctx;
    out.facilities = std::move(f);
    return out;
  }
};

WeakCtx weak_of(const PlatformContext& c) {
  WeakCtx w{c, c.facilities};
  // Cleared so the stored copy holds no strong reference.
  w.ctx.facilities.reset();
  return w;
}

}  // namespace

// The application's icon is kept. Other icons are released, after which tray_arg fails for this
// rid.
void TrayResource::close() {
  if (!app_owned) icon.reset();
}

// Only icons that have both a live icon and a menu are redone; failures are ignored.
void refresh_tray_menus(const PlatformContext& ctx) {
  for (auto& [rid, t] : ctx.facilities->resources.all<TrayResource>()) {
    if (t->icon && t->menu) (void)apply_menu(*t);
  }
}

void on_app_tray_page_item(const PlatformContext& ctx, const std::string& item_id) {
  // Uses the "main" resource's current menu, if that resource has been made.
  if (auto t = find_tray(*ctx.facilities, "main")) (void)activate_tray_menu_item(ctx, t->menu, item_id);
}

namespace tray_cmd {

host::Answer new_tray(PlatformCall& call) {
  Facilities& f = call.facilities();
  const Json& o = call.body();
  std::string id = call.opt<std::string>("id").value_or("");
  // Without an id, the first free "tray-<n>" is taken: with tray-1 and tray-2 in use, n reaches 3.
  for (unsigned n = 1; id.empty(); ++n) {
    if (!find_tray(f, "tray-" + std::to_string(n))) id = "tray-" + std::to_string(n);
  }
  // "main" is reserved even before the application's icon is wrapped as a resource.
  if (id == "main" || find_tray(f, id)) fail_parameter("a tray icon with id " + id + " exists");
  auto tray = call.app().state<Tray>();
  if (!tray || !tray->factory) fail_parameter("no tray facility");

  auto res = std::make_shared<TrayResource>();
  res->id = id;
  res->menu = menu_value(f, o.value("menu", Json()));
  TrayIconSpec spec;
  spec.id = id;
  spec.title = call.opt<std::string>("title").value_or(call.ctx().name);
  spec.tooltip = call.opt<std::string>("tooltip").value_or(call.ctx().name);
  spec.picture = image_value(f, o.value("icon", Json()));
  if (res->menu) spec.menu = tray_menu_of(*res->menu);
  // Held weakly, so the icon's callback does not keep its own resource alive.
  std::weak_ptr<TrayResource> weak_res = res;
  // The menu is read from the resource at click time, so a later set_menu takes effect.
  spec.on_menu = [weak = weak_of(call.ctx()), weak_res](const std::string& item_id) {
    auto ctx = weak.lock();
    auto r = weak_res.lock();
    if (ctx && r) (void)activate_tray_menu_item(*ctx, r->menu, item_id);
  };
  spec.on_left_click = [app = call.app(), id] { app.emit(kTrayClickEvent, Json{{"id", id}}); };
  auto icon = tray->factory(std::move(spec));
  if (!icon) return host::Answer::fail_text(icon.error());
  res->icon = std::move(icon).value();
  if (call.opt<bool>("menuOnLeftClick").value_or(false)) (void)res->icon->set_menu_on_left_click(true);
  // The resource is added only after the icon was made, so a failed factory leaves nothing in the
  // table.
  const ResourceId rid = f.resources.add(res);
  return host::Answer::ok(Json{{"rid", rid}, {"id", id}});
}

host::Answer get_by_id(PlatformCall& call) {
  const auto id = call.arg<std::string>("id");
  // "main" goes through app_tray so that it is made on demand; null is answered when there is no
  // icon.
  auto t = id == "main" ? app_tray(call.ctx()) : find_tray(call.facilities(), id);
  if (!t || !t->icon) return host::Answer::ok(nullptr);
  return host::Answer::ok(call.facilities().resources.id_of(t.get()));
}

host::Answer remove_by_id(PlatformCall& call) {
  const auto id = call.arg<std::string>("id");
  if (id == "main") return host::Answer::fail_text("the application's own tray icon cannot be removed");
  Facilities& f = call.facilities();
  auto t = find_tray(f, id);
  if (!t) return host::Answer::fail_text("no tray icon with id " + id);
  // Closing through the table removes the entry and runs TrayResource::close.
  f.resources.close(f.resources.id_of(t.get()));
  return host::Answer::ok(nullptr);
}

host::Answer set_icon(PlatformCall& call) {
  auto t = tray_arg(call);
  auto picture = image_value(call.facilities(), call.body().value("icon", Json()));
  // Without an icon, an empty Picture is set.
  return status_answer(t->icon->set_picture(picture.value_or(Picture{})));
}

// Template icons (drawn in the bar's own colour) belong to another desktop; here the icon is
// shown as it is.
host::Answer set_icon_as_template(PlatformCall& call) {
  // The rid and the flag are still checked, so bad arguments still fail.
  tray_arg(call);
  call.arg<bool>("asTemplate");
  return host::Answer::ok(nullptr);
}

host::Answer set_icon_with_as_template(PlatformCall& call) { return set_icon(call); }

host::Answer set_menu(PlatformCall& call) {
  auto t = tray_arg(call);
  // A missing or null menu clears it; apply_menu then puts in the default or an empty menu.
  t->menu = menu_value(call.facilities(), call.body().value("menu", Json()));
  return status_answer(apply_menu(*t));
}

host::Answer set_show_menu_on_left_click(PlatformCall& call) {
  auto t = tray_arg(call);
  return status_answer(t->icon->set_menu_on_left_click(call.arg<bool>("onLeft")));
}

// The icon travels as pixels over the bus and no picture file is ever written, so the folder is
// not needed.
host::Answer set_temp_dir_path(PlatformCall& call) {
  // Only the rid is checked.
  tray_arg(call);
  (void)call.opt<std::string>("path");
  return host::Answer::ok(nullptr);
}

host::Answer set_title(PlatformCall& call) {
  auto t = tray_arg(call);
  // A missing title sets an empty one.
  return status_answer(t->icon->set_title(call.opt<std::string>("title").value_or("")));
}

host::Answer set_tooltip(PlatformCall& call) {
  auto t = tray_arg(call);
  return status_answer(t->icon->set_tooltip(call.opt<std::string>("tooltip").value_or("")));
}

host::Answer set_visible(PlatformCall& call) {
  auto t = tray_arg(call);
  return status_answer(t->icon->set_visible(call.arg<bool>("visible")));
}

}  // namespace tray_cmd

}  // namespace zentrova::shell
