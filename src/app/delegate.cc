#include "app/delegate.h"

#include "app/autostart.h"
#include "app/commands.h"
#include "app/pairing.h"
#include "app/pairing_dialog.h"
#include "base/log.h"
#include "http/listener.h"
#include "http/ports.h"
#include "platform/process.h"
#include "store/config.h"
#include "store/state_lock.h"
#include "team/team_lock_ops.h"

// No hidden main menu with Cut/Copy/Paste/Select All is built: GTK text
// fields bring those key bindings and a context menu of their own.

namespace {

constexpr guint kRefreshIntervalMs = 3000;

// A click is run from the main loop after the menu has finished handling
// it, so that no command (a dialog, a menu rebuild) runs inside the menu's
// own signal emission or a D-Bus menu event.
struct PendingClick {
  BrindlemarDelegate* delegate;
  MenuRow row;
};

gboolean run_click(gpointer data) {
  auto* click = static_cast<PendingClick*>(data);
  click->delegate->performAction(click->row);
  return G_SOURCE_REMOVE;
}

void free_click(gpointer data) {
  delete static_cast<PendingClick*>(data);
}
void free_row(gpointer data) {
  delete static_cast<MenuRow*>(data);
}

void on_activate(GtkMenuItem* item, gpointer data) {
  const auto* row = static_cast<const MenuRow*>(g_object_get_data(G_OBJECT(item), "bm-row"));
  if (row == nullptr) return;
  auto* click = new PendingClick{static_cast<BrindlemarDelegate*>(data), *row};
  g_idle_add_full(G_PRIORITY_DEFAULT, run_click, click, free_click);
}

gboolean on_refresh_timer(gpointer data) {
  static_cast<BrindlemarDelegate*>(data)->refreshStatusAndMenus();
  return G_SOURCE_CONTINUE;
}

guint accelerator_key(char key_equivalent) {
  return gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(key_equivalent)));
}

// Inserts item into the menu `offset` places after `anchor` (0: just
// before it) and shows it.
void insert_beside(GtkWidget* menu, GtkWidget* item, GtkWidget* anchor, gint offset) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  gint at = g_list_index(children, anchor);
  g_list_free(children);
  gtk_menu_shell_insert(GTK_MENU_SHELL(menu), item, at + offset);
  gtk_widget_show_all(item);
}

}  // namespace

BrindlemarDelegate::BrindlemarDelegate(GMainLoop* loop) : loop_(loop) {}

BrindlemarDelegate::~BrindlemarDelegate() {
  if (refreshTimer_ != 0) g_source_remove(refreshTimer_);
  closeDialog(&pairingDialog_);
  closeDialog(&aboutDialog_);
  publishedService_.reset();
  // The indicator holds a reference to the menu: destroy the menu first.
  if (menu_ != nullptr) gtk_widget_destroy(menu_);
  if (statusItem_ != nullptr) g_object_unref(statusItem_);
  if (accelGroup_ != nullptr) g_object_unref(accelGroup_);
}

void BrindlemarDelegate::applicationDidFinishLaunching() {
  bm_platform_ignore_sigpipe();
  discoveredPeers_.clear();
  {
    StateLock lock;
    if (lock.status()) (void)bm_load_or_init_config_unlocked();  // failures are logged
  }

  // Agents need nothing from the port, so the application runs on without
  // it; it then advertises no service, only browses.
  const uint16_t port = bm_http_port();
  uint16_t advertisedPort = port;
  if (Status started = httpServer_.start(port); !started) {
    bm_log(LogLevel::error, "HTTP: {}; not serving and not advertising", started.message());
    advertisedPort = 0;
  }

  DnssdEvents events;
  events.found = [this](const DiscoveredService& service, bool more) {
    netServiceBrowserDidFindService(service, more);
  };
  events.removed = [this](const std::string& name, bool more) {
    netServiceBrowserDidRemoveService(name, more);
  };
  events.resolved = [this](const DiscoveredService& service) {
    netServiceDidResolveAddress(service);
  };
  publishedService_ = Dnssd::StartOnMainLoop(bm_local_mac_name(), advertisedPort, events);

  buildMenuBar();
  refreshStatusAndMenus();
  refreshTimer_ = g_timeout_add(kRefreshIntervalMs, on_refresh_timer, this);
}

void BrindlemarDelegate::buildMenuBar() {
  const char* icon = nullptr;
  for (const char* name : kTrayIconNames) {
    if (icon == nullptr && gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), name)) icon = name;
  }
  statusItem_ = app_indicator_new(kTrayIndicatorId, icon != nullptr ? icon : "",
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(statusItem_, kTrayToolTip);
  // Without any of the icons in the theme the indicator shows "BM".
  if (icon == nullptr) app_indicator_set_label(statusItem_, "BM", "BM");

  accelGroup_ = gtk_accel_group_new();
  menu_ = newMenu(bm_menu_bar_rows(bm_autostart_installed()));
  gtk_widget_show_all(menu_);
  app_indicator_set_menu(statusItem_, GTK_MENU(menu_));
  app_indicator_set_status(statusItem_, APP_INDICATOR_STATUS_ACTIVE);
}

GtkWidget* BrindlemarDelegate::newMenu(const std::vector<MenuRow>& rows) {
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(menu), accelGroup_);
  for (const MenuRow& row : rows) {
    GtkWidget* item = newMenuItem(row);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    switch (row.slot) {
      case MenuSlot::kHeadline:
        headlineItem_ = item;
        break;
      case MenuSlot::kRecentHandoffs:
        recentHandoffsRoot_ = item;
        recentHandoffsSubmenu_ = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item));
        break;
      case MenuSlot::kPeers:
        peersRoot_ = item;
        peersSubmenu_ = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item));
        break;
      case MenuSlot::kLaunchAtLogin:
        launchAtLoginItem_ = item;
        break;
      case MenuSlot::kNone:
        break;
    }
    if (row.action == MenuAction::kClearAllLocks) releaseAllItem_ = item;
  }
  return menu;
}

GtkWidget* BrindlemarDelegate::newMenuItem(const MenuRow& row) {
  if (row.separator) return gtk_separator_menu_item_new();
  GtkWidget* item = row.checkable ? gtk_check_menu_item_new_with_label(row.title.c_str())
                                  : gtk_menu_item_new_with_label(row.title.c_str());
  if (row.checkable) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), row.checked);
  gtk_widget_set_sensitive(item, row.enabled);
  if (row.key_equivalent != '\0') {
    gtk_widget_add_accelerator(item, "activate", accelGroup_, accelerator_key(row.key_equivalent),
                               GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
  }
  if (row.has_submenu) {
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), newMenu(row.submenu));
  }
  if (row.action != MenuAction::kNone) {
    MenuRow* stored = new MenuRow(row);
    stored->submenu.clear();
    g_object_set_data_full(G_OBJECT(item), "bm-row", stored, free_row);
    g_signal_connect(item, "activate", G_CALLBACK(on_activate), this);
  }
  return item;
}

void BrindlemarDelegate::fillSubmenu(GtkWidget* submenu, const std::vector<MenuRow>& rows) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(submenu));
  for (GList* child = children; child != nullptr; child = child->next) {
    gtk_widget_destroy(GTK_WIDGET(child->data));
  }
  g_list_free(children);
  for (const MenuRow& row : rows) {
    GtkWidget* item = newMenuItem(row);
    gtk_menu_shell_append(GTK_MENU_SHELL(submenu), item);
    gtk_widget_show_all(item);
  }
}

std::vector<std::string> BrindlemarDelegate::ownServiceNames() const {
  std::vector<std::string> names{bm_local_mac_name(), bm_dnssd_service_name(bm_local_mac_name())};
  if (publishedService_ != nullptr) names.push_back(publishedService_->published_name());
  return names;
}

void BrindlemarDelegate::refreshStatusAndMenus() {
  StatusSnapshot snapshot = bm_read_status_snapshot();
  // Documents that could not be read (logged where they were read): the
  // menu keeps showing the last state it read, and the first line says
  // which documents were kept aside.
  if (!snapshot.error.empty()) {
    if (headlineItem_ != nullptr && !snapshot.unreadable.empty()) {
      gtk_menu_item_set_label(GTK_MENU_ITEM(headlineItem_), bm_snapshot_headline(snapshot).c_str());
    }
    return;
  }
  MenuRefresh refresh = bm_menu_refresh(snapshot, discoveredPeers_, ownServiceNames());
  if (headlineItem_ == nullptr) return;
  gtk_menu_item_set_label(GTK_MENU_ITEM(headlineItem_), refresh.headline.c_str());
  showTeam(refresh.team);
  // A submenu is rebuilt only when what it shows has changed, so a submenu
  // the user has open does not flicker every few seconds.
  if (refresh.recent_handoffs != shownRecentHandoffs_) {
    fillSubmenu(recentHandoffsSubmenu_, refresh.recent_handoffs);
    shownRecentHandoffs_ = std::move(refresh.recent_handoffs);
  }
  if (refresh.peers != shownPeers_) {
    fillSubmenu(peersSubmenu_, refresh.peers);
    shownPeers_ = std::move(refresh.peers);
  }
  if (refresh.team_locks != shownTeamLocks_) showTeamLocks(std::move(refresh.team_locks));
}

void BrindlemarDelegate::showTeam(const std::string& title) {
  if (title.empty()) {
    if (teamItem_ != nullptr) gtk_widget_destroy(teamItem_);
    teamItem_ = nullptr;
    return;
  }
  if (teamItem_ == nullptr) {
    // Under the first line, which it qualifies.
    MenuRow row;
    row.enabled = false;
    teamItem_ = newMenuItem(row);
    insert_beside(menu_, teamItem_, headlineItem_, 1);
  }
  if (title != gtk_menu_item_get_label(GTK_MENU_ITEM(teamItem_))) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(teamItem_), title.c_str());
  }
}

void BrindlemarDelegate::showTeamLocks(std::vector<MenuRow> rows) {
  if (rows.empty()) {
    if (teamLocksRoot_ != nullptr) gtk_widget_destroy(teamLocksRoot_);
    teamLocksRoot_ = nullptr;
  } else {
    if (teamLocksRoot_ == nullptr) {
      // Above "Release All Advisory File Locks", which frees this
      // machine's locks and the team locks taken here only.
      MenuRow root;
      root.has_submenu = true;
      teamLocksRoot_ = newMenuItem(root);
      insert_beside(menu_, teamLocksRoot_, releaseAllItem_, 0);
    }
    gtk_menu_item_set_label(GTK_MENU_ITEM(teamLocksRoot_),
                            bm_team_locks_title(rows.size()).c_str());
    fillSubmenu(gtk_menu_item_get_submenu(GTK_MENU_ITEM(teamLocksRoot_)), rows);
  }
  shownTeamLocks_ = std::move(rows);
}

void BrindlemarDelegate::netServiceBrowserDidFindService(const DiscoveredService& service,
                                                         bool moreComing) {
  bool known = false;
  for (const DiscoveredService& peer : discoveredPeers_) known = known || peer.name == service.name;
  if (!known) discoveredPeers_.push_back(service);
  if (!moreComing) refreshStatusAndMenus();
}

void BrindlemarDelegate::netServiceBrowserDidRemoveService(const std::string& name,
                                                           bool moreComing) {
  std::erase_if(discoveredPeers_, [&](const DiscoveredService& peer) { return peer.name == name; });
  if (!moreComing) refreshStatusAndMenus();
}

void BrindlemarDelegate::netServiceDidResolveAddress(const DiscoveredService& service) {
  for (DiscoveredService& peer : discoveredPeers_) {
    if (peer.name == service.name) peer = service;
  }
}

void BrindlemarDelegate::selectDiscoveredPeer(const DiscoveredService& sender) {
  // The row holds the service as it was when the menu was built; its
  // resolution may have finished since.
  DiscoveredService service = sender;
  for (const DiscoveredService& peer : discoveredPeers_) {
    if (peer.name == sender.name && peer.resolved()) service = peer;
  }
  if (!bm_store_discovered_peer(service)) return;
  promptPairPeerMac();
}

void BrindlemarDelegate::copyMyPairingToken() {
  std::string token = bm_my_pairing_token();
  if (!token.empty()) bm_copy_to_clipboard(token);
}

void BrindlemarDelegate::promptPairPeerMac() {
  PairingPromptValues values = bm_pairing_prompt_values();
  // One pairing dialog at a time; a new request shows the stored values.
  closeDialog(&pairingDialog_);
  pairingDialog_ = bm_show_pairing_dialog(
      values,
      [this](const std::string& host, const std::string& token, bool allow_plain) {
        // The check of the peer runs off the main thread; its line (is the
        // link encrypted, and if not, why; or why nothing was saved) comes
        // back as a notification.
        bool started =
            pairingWorker_.start(host, token, allow_plain, [this](const std::string& line) {
              bm_log(LogLevel::info, "pairing: {}", line);
              refreshStatusAndMenus();
              bm_show_notification("Pairing", line);
            });
        if (!started) {
          bm_show_notification("Pairing not saved",
                               "The previous pairing is still being checked; save again in a "
                               "few seconds.");
        }
      },
      [this] { pairingDialog_ = nullptr; });
}

void BrindlemarDelegate::copyHandoffCard(const Json& card) {
  std::string text;
  if (bm_handoff_card_text(card, &text)) bm_copy_to_clipboard(text);
}

void BrindlemarDelegate::openLocalDashboard() {
  bm_open_local_dashboard();
}
void BrindlemarDelegate::copyClaudeCommand() {
  bm_copy_to_clipboard(bm_claude_command_text());
}
void BrindlemarDelegate::copyMcpJson() {
  bm_copy_to_clipboard(bm_mcp_json_text());
}
void BrindlemarDelegate::copyCodexToml() {
  bm_copy_to_clipboard(bm_codex_toml_text());
}

void BrindlemarDelegate::clearAllLocks() {
  // This machine's locks, and the team locks taken here; never another
  // machine's. A failure is logged by the store, a hub out of reach by the
  // operation (the team's locks then last their leases).
  (void)bm_team_release_all_locks();
  refreshStatusAndMenus();
}

void BrindlemarDelegate::toggleLaunchAtLogin() {
  setLaunchAtLoginCheck(bm_toggle_autostart());
}

void BrindlemarDelegate::setLaunchAtLoginCheck(bool on) {
  if (launchAtLoginItem_ == nullptr) return;
  // Setting the state programmatically emits "activate"; that is not a click.
  g_signal_handlers_block_by_func(launchAtLoginItem_, reinterpret_cast<gpointer>(on_activate),
                                  this);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(launchAtLoginItem_), on);
  g_signal_handlers_unblock_by_func(launchAtLoginItem_, reinterpret_cast<gpointer>(on_activate),
                                    this);
}

void BrindlemarDelegate::showAboutDialog() {
  if (aboutDialog_ != nullptr) {
    gtk_window_present(GTK_WINDOW(aboutDialog_));
    return;
  }
  aboutDialog_ = bm_show_about_dialog([this] { aboutDialog_ = nullptr; });
}

void BrindlemarDelegate::closeDialog(GtkWidget** dialog) {
  if (*dialog == nullptr) return;
  GtkWidget* open = *dialog;
  *dialog = nullptr;
  gtk_widget_destroy(open);
}

void BrindlemarDelegate::applicationWillTerminate() {
  publishedService_.reset();
  httpServer_.stop();
  // Answers in progress finish, within a second; streams and kept
  // connections end. An answer still waiting then (on a peer that does not
  // answer) is not waited for: the process ends without it.
  if (!bm_http_end_at_exit()) bm_platform_exit_now(0);
}

void BrindlemarDelegate::terminate() {
  closeDialog(&pairingDialog_);
  closeDialog(&aboutDialog_);
  g_main_loop_quit(loop_);
}

void BrindlemarDelegate::performAction(const MenuRow& row) {
  switch (row.action) {
    case MenuAction::kNone:
      break;
    case MenuAction::kOpenLocalDashboard:
      openLocalDashboard();
      break;
    case MenuAction::kCopyClaudeCommand:
      copyClaudeCommand();
      break;
    case MenuAction::kCopyMcpJson:
      copyMcpJson();
      break;
    case MenuAction::kCopyCodexToml:
      copyCodexToml();
      break;
    case MenuAction::kClearAllLocks:
      clearAllLocks();
      break;
    case MenuAction::kToggleLaunchAtLogin:
      toggleLaunchAtLogin();
      break;
    case MenuAction::kShowAboutDialog:
      showAboutDialog();
      break;
    case MenuAction::kTerminate:
      terminate();
      break;
    case MenuAction::kCopyHandoffCard:
      if (row.card) copyHandoffCard(*row.card);
      break;
    case MenuAction::kSelectDiscoveredPeer:
      if (row.service) selectDiscoveredPeer(*row.service);
      break;
    case MenuAction::kCopyMyPairingToken:
      copyMyPairingToken();
      break;
    case MenuAction::kPromptPairPeerMac:
      promptPairPeerMac();
      break;
  }
}
