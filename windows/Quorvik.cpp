#include "windows/Quorvik.h"

#include "platform/vcl/TApplication.h"
#include "windows/AboutD.h"
#include "windows/DemoHd.h"
#include "windows/DiskUtils.h"
#include "windows/FormatMain.h"
#include "windows/MainDemo4.h"

namespace Quorvik {

void CreateForms() {
  Application->Title = "Quorvik";
  // The first form created is the main form: closing it ends the program.
  Application->CreateForm<TDirectMain>();
  MainDemo4::DiskDirect = Application->CreateForm<TDiskDirect>();
  FormMain = Application->CreateForm<TFormMain>();
  HardForm = Application->CreateForm<THardForm>();
  AboutD::AboutDD = Application->CreateForm<TAboutDD>();
}

int Run() {
  CreateForms();
  return Application->Run();
}

}  // namespace Quorvik
