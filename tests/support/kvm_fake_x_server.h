// kvm_fake_x_server: a minimal X server that goes away on cue, for the tests of what the
// x11 services do when the server is lost while a connection is being opened.
//
// It listens on the abstract Unix socket of the first free display from :600 up (the range
// the Xvfb fixture never uses) and serves one client at a time on its own thread. A client
// gets a valid setup (one 1024x768 screen, one depth-24 TrueColor visual, pixmap format
// 24/32, no extensions) and then answers, in order, to the requests an opening Xlib makes:
// QueryExtension (absent), GetProperty (no such property), GetInputFocus, and nothing to
// CreateGC or FreeGC. The connection is closed, unanswered, when the request numbered
// `dropAtRequest` arrives (counting from 1 on each connection), at a request it cannot
// answer, or on DropClient():
//
//   TKvmFakeXServer server(3);   // drops every client as its third request arrives
//   ASSERT_TRUE(server.Running());
//   XOpenDisplay(server.Name().c_str());
//
// Construct and destroy from one thread; the counters may be read from any thread.
#pragma once

#include <atomic>
#include <string>
#include <thread>

class TKvmFakeXServer {
 public:
  // Closes a client instead of answering its setup.
  static constexpr int DropAtSetup = 0;
  // Never closes a client on its own (only DropClient() does).
  static constexpr int NeverDrop = -1;

  explicit TKvmFakeXServer(int dropAtRequest);
  ~TKvmFakeXServer();  // closes the client and the socket, joins the thread
  TKvmFakeXServer(const TKvmFakeXServer&) = delete;
  TKvmFakeXServer& operator=(const TKvmFakeXServer&) = delete;

  bool Running() const { return listener_ >= 0; }
  const std::string& Name() const { return name_; }  // ":600", or empty when not running

  // Clients accepted so far.
  int Connections() const { return connections_.load(); }
  // Requests read on the latest connection (the one dropped at included).
  int Requests() const { return requests_.load(); }
  // Clients closed by the server (at setup, at dropAtRequest, at an unknown request or by
  // DropClient()).
  int Drops() const { return drops_.load(); }

  // Closes the current client (if any) without answering its pending requests, and waits
  // until it is closed.
  void DropClient();

 private:
  void Run();
  void Serve(int client);

  const int dropAt_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // written to by DropClient() and the destructor
  std::string name_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> dropRequests_{0};  // DropClient() calls not yet served
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> drops_{0};
  std::thread thread_;
};
