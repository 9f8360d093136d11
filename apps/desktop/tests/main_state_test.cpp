// MainState on its own: the pure table from one snapshot of the services to what the window
// shows (orb mode, title, button label and whether it responds) and the detail line.

#include <QTest>

#include <initializer_list>

#include "views/MainState.hpp"

// MainState is tested alone, with no widgets. Each row of a QTest data table builds a snapshot of
// service flags and names the orb mode, title Id, button label Id and enabled flag it expects. The
// matching test reads these back through MainState's getters. A second table checks which message,
// if any, detailLine() picks when several are set. The metatype declarations let MainState,
// OrbMode and texts::Id be used as QTest columns and read with QFETCH.
Q_DECLARE_METATYPE(MainState)
Q_DECLARE_METATYPE(OrbMode)
Q_DECLARE_METATYPE(texts::Id)

namespace {

// Takes pointers to bool members and sets each one to true on a default MainState, leaving every
// other field at its default. For example, stateWith({&S::running}) gives a snapshot with only
// running set.
MainState stateWith(std::initializer_list<bool MainState::*> flags) {
  MainState s;
  for (auto flag : flags) s.*flag = true;
  return s;
}

}  // namespace

class MainStateTest : public QObject {
  Q_OBJECT

 private slots:
  void derivedState_data();
  void derivedState();
  void detailLine_data();
  void detailLine();
};

void MainStateTest::derivedState_data() {
  using Id = texts::Id;
  QTest::addColumn<MainState>("state");
  QTest::addColumn<OrbMode>("orb");
  QTest::addColumn<Id>("titleId");
  QTest::addColumn<Id>("labelId");
  QTest::addColumn<bool>("enabled");
  using S = MainState;
  // A default snapshot is the only state that offers Connect as an enabled button while
  // disconnected.
  QTest::newRow("nothing running") << S{} << OrbMode::disconnected << Id::Disconnected << Id::Connect << true;
  QTest::newRow("checking the credential")
      << stateWith({&S::checkingCredential}) << OrbMode::connecting << Id::Connecting << Id::Connect << false;
  QTest::newRow("starting a pairing") << stateWith({&S::pairingBusy}) << OrbMode::connecting << Id::Connecting
                                      << Id::Connect << false;
  QTest::newRow("awaiting approval") << stateWith({&S::awaitingApproval}) << OrbMode::connecting << Id::AwaitingApproval
                                     << Id::Cancel << true;
  // Waiting for approval decides the title, label and orb mode even when every channel flag says
  // connected, and Cancel stays pressable.
  QTest::newRow("awaiting approval outranks both channels up")
      << stateWith({&S::awaitingApproval, &S::running, &S::accountOnline, &S::accountConnected, &S::mcpOnline})
      << OrbMode::connecting << Id::AwaitingApproval << Id::Cancel << true;
  QTest::newRow("connecting or disconnecting")
      << stateWith({&S::changing}) << OrbMode::connecting << Id::Connecting << Id::Connect << false;
  // While changing, a fully connected snapshot keeps its Connected title and Disconnect label, but
  // the button no longer responds.
  QTest::newRow("changing keeps the connected title")
      << stateWith({&S::changing, &S::running, &S::accountOnline, &S::accountConnected, &S::mcpOnline})
      << OrbMode::connected << Id::Connected << Id::Disconnect << false;
  QTest::newRow("agent running, account channel not yet up")
      << stateWith({&S::running}) << OrbMode::connecting << Id::Connecting << Id::Connect << true;
  // A refused credential while the agent runs without its account channel shows Disconnected,
  // while the orb still shows connecting.
  QTest::newRow("running without account while credential refused")
      << stateWith({&S::running, &S::authorizationRequired}) << OrbMode::connecting << Id::Disconnected << Id::Connect
      << true;
  QTest::newRow("only the account channel up")
      << stateWith({&S::running, &S::accountOnline, &S::accountConnected}) << OrbMode::connecting
      << Id::PartiallyConnected << Id::RetryConnection << true;
  QTest::newRow("both channels up") << stateWith({&S::running, &S::accountOnline, &S::accountConnected, &S::mcpOnline})
                                    << OrbMode::connected << Id::Connected << Id::Disconnect << true;
  // Both channels online without accountConnected counts as disconnected, so accountConnected is
  // required for any connected title.
  QTest::newRow("channels up but no credential stored")
      << stateWith({&S::running, &S::accountOnline, &S::mcpOnline}) << OrbMode::disconnected << Id::Disconnected
      << Id::Connect << true;
}

void MainStateTest::derivedState() {
  QFETCH(MainState, state);
  QFETCH(OrbMode, orb);
  QFETCH(texts::Id, titleId);
  QFETCH(texts::Id, labelId);
  QFETCH(bool, enabled);
  QCOMPARE(state.orbMode(), orb);
  // Titles and labels are compared by their English text, not by Id, so two Ids with the same
  // English wording would pass as equal.
  QCOMPARE(texts::english(state.statusTitle()), texts::english(titleId));
  QCOMPARE(texts::english(state.buttonLabel()), texts::english(labelId));
  QCOMPARE(state.buttonEnabled(), enabled);
  // connected() and accountOnly() are tied to the title column, so they must be true exactly on
  // the rows titled Connected and PartiallyConnected.
  QCOMPARE(state.connected(), titleId == texts::Id::Connected);
  QCOMPARE(state.accountOnly(), titleId == texts::Id::PartiallyConnected);
}

void MainStateTest::detailLine_data() {
  QTest::addColumn<MainState>("state");
  QTest::addColumn<QString>("expected");  // null: no line
  // Precedence rows: each one sets two messages and expects the higher-ranked one.
  MainState both;
  both.credentialCheckError = UserMessage(texts::MessageId::ExistingDeviceUnverified);
  both.connectionError = UserMessage(texts::MessageId::UnableToUpdate);
  QTest::newRow("credential error outranks connection error") << both << both.credentialCheckError->english();
  MainState connection;
  connection.connectionError = UserMessage(texts::MessageId::UnableToUpdate);
  connection.pairingMessage = UserMessage(texts::MessageId::ApprovalExpired);
  QTest::newRow("connection error outranks the pairing message") << connection << connection.connectionError->english();
  MainState message;
  message.pairingMessage = UserMessage(texts::MessageId::ApprovalExpired);
  // The pairing message is read directly, while the two errors are reached through ->.
  QTest::newRow("pairing message") << message << message.pairingMessage.english();
  // Copies of the pairing-message state show that awaiting approval or a verified pairing hides
  // that message.
  MainState waiting = message;
  waiting.awaitingApproval = true;
  QTest::newRow("no pairing message while awaiting approval") << waiting << QString();
  MainState verified = message;
  verified.verified = true;
  QTest::newRow("no pairing message after a completed pairing") << verified << QString();
  QTest::newRow("nothing to say") << MainState{} << QString();
}

void MainStateTest::detailLine() {
  QFETCH(MainState, state);
  QFETCH(QString, expected);
  const auto line = state.detailLine();
  // A null expected string means detailLine() must be empty. Otherwise the line's English text
  // must match exactly.
  QCOMPARE(line.has_value(), !expected.isNull());
  if (line) QCOMPARE(line->english(), expected);
}

// QTEST_APPLESS_MAIN creates no application object, which works because MainState is used here
// without any widget.
QTEST_APPLESS_MAIN(MainStateTest)
#include "main_state_test.moc"
