#pragma once
// Connects the model's report calls (QmProgress) to the progress window. Header only, so that
// the model library itself never links a widget; a program with windows includes it and calls
// ConnectProgressWindow once at start.
#include "KwProg.h"
#include "QmUtil.h"

inline void ConnectProgressWindow() {
  QmProgress.Begin = [](const std::string& m) { kw::ProgBegin(m); };
  QmProgress.End = [](const std::string& m) { kw::ProgEnd(m); };
  QmProgress.Msg = [](const std::string& m) { kw::ProgMsg(m); };
  QmProgress.MsgAlways = [](const std::string& m) { kw::ProgMsgAlways(m); };
  QmProgress.MsgColumns = [](const std::string& a, const std::string& b, const std::string& m, int w) {
    kw::ProgMsgColumns(a, b, m, w);
  };
  QmProgress.Show = [](bool force) { kw::ProgShow(force); };
  QmProgress.Run = [](const std::function<void()>& proc) { kw::ProgRun(proc); };
}
