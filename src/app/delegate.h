#pragma once
// The desktop application: one tray indicator with its menu, DNS-SD
// publishing and browsing, and the menu's commands. All methods run on the
// thread that runs the GLib main loop. What the menu shows comes from
// menu_model.h; this class only renders those rows and routes clicks.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <memory>
#include <string>
#include <vector>

#include "app/discovered_service.h"
#include "app/dnssd.h"
#include "app/menu_model.h"
#include "app/pairing_worker.h"
#include "http/listener.h"

inline constexpr const char* kTrayIndicatorId = "brindlemar";
// The installed application icon, else a themed symbolic icon.
inline constexpr const char* kTrayIconNames[] = {"brindlemar", "network-workgroup-symbolic"};
inline constexpr const char* kTrayToolTip = "Brindlemar - Multi-LLM & Cross-Mac MCP Bridge";

class BrindlemarDelegate {
 public:
  // loop is quit by the "Quit Brindlemar" row.
  explicit BrindlemarDelegate(GMainLoop* loop);
  ~BrindlemarDelegate();
  BrindlemarDelegate(const BrindlemarDelegate&) = delete;
  BrindlemarDelegate& operator=(const BrindlemarDelegate&) = delete;

  void applicationDidFinishLaunching();
  void buildMenuBar();
  void refreshStatusAndMenus();
  void netServiceBrowserDidFindService(const DiscoveredService& service, bool moreComing);
  void netServiceBrowserDidRemoveService(const std::string& name, bool moreComing);
  void netServiceDidResolveAddress(const DiscoveredService& service);
  void selectDiscoveredPeer(const DiscoveredService& sender);
  void copyMyPairingToken();
  void promptPairPeerMac();
  void copyHandoffCard(const Json& card);
  void openLocalDashboard();
  void copyClaudeCommand();
  void copyMcpJson();
  void copyCodexToml();
  void clearAllLocks();
  void toggleLaunchAtLogin();
  void showAboutDialog();
  void applicationWillTerminate();
  // Ends the main loop (the "Quit Brindlemar" row, SIGINT and SIGTERM).
  void terminate();

  AppIndicator* statusItem() const { return statusItem_; }
  GtkWidget* headlineItem() const { return headlineItem_; }
  GtkWidget* recentHandoffsRoot() const { return recentHandoffsRoot_; }
  GtkWidget* recentHandoffsSubmenu() const { return recentHandoffsSubmenu_; }
  GtkWidget* peersRoot() const { return peersRoot_; }
  GtkWidget* peersSubmenu() const { return peersSubmenu_; }
  GtkWidget* launchAtLoginItem() const { return launchAtLoginItem_; }
  GtkWidget* teamLocksRoot() const { return teamLocksRoot_; }  // nullptr while none
  GtkWidget* teamItem() const { return teamItem_; }            // nullptr while in no team
  const std::vector<DiscoveredService>& discoveredPeers() const { return discoveredPeers_; }

  // Runs the command of a menu row (the click router).
  void performAction(const MenuRow& row);

 private:
  GtkWidget* newMenu(const std::vector<MenuRow>& rows);
  GtkWidget* newMenuItem(const MenuRow& row);
  void fillSubmenu(GtkWidget* submenu, const std::vector<MenuRow>& rows);
  void showTeamLocks(std::vector<MenuRow> rows);
  void showTeam(const std::string& title);
  void setLaunchAtLoginCheck(bool on);
  std::vector<std::string> ownServiceNames() const;
  void closeDialog(GtkWidget** dialog);

  GMainLoop* loop_;
  AppIndicator* statusItem_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkAccelGroup* accelGroup_ = nullptr;
  GtkWidget* headlineItem_ = nullptr;
  GtkWidget* recentHandoffsRoot_ = nullptr;
  GtkWidget* recentHandoffsSubmenu_ = nullptr;
  GtkWidget* peersRoot_ = nullptr;
  GtkWidget* peersSubmenu_ = nullptr;
  GtkWidget* launchAtLoginItem_ = nullptr;
  GtkWidget* releaseAllItem_ = nullptr;
  GtkWidget* teamLocksRoot_ = nullptr;  // made while the team holds locks
  GtkWidget* teamItem_ = nullptr;       // made while this machine is in a team
  HttpServer httpServer_;
  std::unique_ptr<Dnssd> publishedService_;  // publishes and browses
  std::vector<DiscoveredService> discoveredPeers_;
  guint refreshTimer_ = 0;
  GtkWidget* pairingDialog_ = nullptr;
  GtkWidget* aboutDialog_ = nullptr;
  PairingWorker pairingWorker_;  // "Save Pairing", one at a time
  // What the two submenus show now, so an unchanged submenu is left alone.
  std::vector<MenuRow> shownRecentHandoffs_;
  std::vector<MenuRow> shownPeers_;
  std::vector<MenuRow> shownTeamLocks_;
};
