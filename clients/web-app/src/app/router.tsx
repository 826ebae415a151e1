import { type ReactNode, Suspense, useState } from "react";
import { Navigate, Outlet, type RouteObject, useLocation, useRoutes, useSearchParams } from "react-router";
import { usePlatform } from "@/shared/platform/platform-context";
import { useSessionState } from "@/shared/session/session-context";
import { PlainPage } from "@/shared/ui/page";
import { ComingSoonScreen } from "@/features/navigation/components/placeholders";
import { type Guard, RouteGuard } from "@/features/navigation/components/route-guard";
import { NAV_ENTRIES, type NavEntry, entryForPath } from "@/features/navigation/model/registry";
import { RecentCallsLoading, RecentCallsSection } from "@/features/recents/components/recent-calls-section";
import { PhoneScreen } from "@/features/phone/components/phone-screen";
import { SETTINGS_PAGES, type SettingsPage } from "@/features/settings/model/settings-pages";
import { DialRoute } from "@/features/dial-intents/components/dial-route";
import { AppFaultBoundary } from "./app-fault";
import { ScreenFrame } from "./lazy-screen";
import { AppCommands, AppPresence, CallDetailHost, DialIntentsInbox, PreparedCallOffer } from "./parts";
import { AfterLineAnswered, useLineAnswered } from "@/shared/start-order/line-answered";
import {
  AccountScreen,
  CallAudioScreen,
  CallHandlingScreen,
  ClickToDialScreen,
  ConnectScreen,
  ConnectedAppsScreen,
  ContactDetailScreen,
  ContactsScreen,
  DispositionSetsScreen,
  DispositionTagsScreen,
  EditContactScreen,
  InviteAcceptScreen,
  LiveScreen,
  LiveTv,
  MenusScreen,
  MessagesScreen,
  MoreScreen,
  NewContactScreen,
  NumberScreen,
  NumbersDevicesScreen,
  NumbersScreen,
  OpenWrapUpsScreen,
  OrganizationDetailScreen,
  OrganizationsScreen,
  PeopleScreen,
  PersonRoute,
  PhoneNumbersScreen,
  RecentCallsList,
  QueueScreen,
  QueuesScreen,
  RecordingsScreen,
  RegistrationScreen,
  ResetPasswordScreen,
  ShortcutsScreen,
  SignInScreen,
  SettingsLayout,
  SmsSettingsScreen,
  TextingScreen,
  VoicemailScreen,
  WrapUpFormsScreen,
} from "./screens";
import { APP_INSTANCE_ID } from "./app-instance";
import { ShortcutsRoot } from "./shortcuts-root";
import { AppShell } from "./shell/app-shell";

// The recent calls beside the dialler: their code and their reading come once the line has
// answered, in the same region, with the same "Loading recent calls…" meanwhile.
function PhoneRecents() {
  const answered = useLineAnswered();
  return (
    <RecentCallsSection>
      {answered ? (
        <ScreenFrame>
          <Suspense fallback={<RecentCallsLoading />}>
            <RecentCallsList />
          </Suspense>
        </ScreenFrame>
      ) : (
        <RecentCallsLoading />
      )}
    </RecentCallsSection>
  );
}

// The screen of each navigation entry. Areas whose content comes later show a plain titled page.
const ENTRY_SCREENS: Partial<Record<string, ReactNode>> = {
  phone: (
    <PhoneScreen
      recents={<PhoneRecents />}
      offer={
        <AfterLineAnswered>
          <PreparedCallOffer />
        </AfterLineAnswered>
      }
    />
  ),
  contacts: <ContactsScreen />,
  messages: <MessagesScreen />,
  inbox: <VoicemailScreen />,
  queue: <QueueScreen />,
  live: <LiveScreen />,
  queues: <QueuesScreen />,
  menus: <MenusScreen />,
  "disposition-sets": <DispositionSetsScreen />,
  "wrapup-forms": <WrapUpFormsScreen />,
  "open-wrapups": <OpenWrapUpsScreen />,
  recordings: <RecordingsScreen />,
  "numbers-devices": <NumbersDevicesScreen />,
  texting: <TextingScreen />,
  people: <PeopleScreen />,
  numbers: <NumbersScreen />,
};

// The screen of each settings page.
const SETTINGS_SCREENS: Partial<Record<string, ReactNode>> = {
  account: <AccountScreen />,
  sms: <SmsSettingsScreen />,
  "connected-apps": <ConnectedAppsScreen />,
  numbers: <PhoneNumbersScreen />,
  "call-audio": <CallAudioScreen />,
  "call-handling": <CallHandlingScreen />,
  shortcuts: <ShortcutsScreen />,
  "disposition-tags": <DispositionTagsScreen />,
  "click-to-dial": <ClickToDialScreen />,
};

function entryScreen(entry: NavEntry): ReactNode {
  if (entry.comingSoon) return <ComingSoonScreen title={entry.label} area={entry.group} />;
  return ENTRY_SCREENS[entry.id] ?? <PlainPage title={entry.label} />;
}

function settingsScreen(page: SettingsPage): ReactNode {
  if (page.comingSoon) return <ComingSoonScreen title={page.label} area="workspace" />;
  return SETTINGS_SCREENS[page.id] ?? <PlainPage title={page.label} />;
}

// A call's details open over any screen when the address asks for them (?call=).
function CallDetails() {
  const [params] = useSearchParams();
  return params.has("call") ? <CallDetailHost /> : null;
}

function guarded(guard: Guard, element: ReactNode): ReactNode {
  return <RouteGuard guard={guard}>{element}</RouteGuard>;
}

const viewIdFor = (pathname: string) => entryForPath(pathname).id;

// Signed out, every address shows the sign-in screen (and is kept for after it). Signed in, the
// application reports that it is open.
function RequireSession() {
  const { session } = useSessionState();
  const { desktopShell } = usePlatform();
  if (!session)
    return (
      <ScreenFrame>
        <SignInScreen />
      </ScreenFrame>
    );
  return (
    <>
      <AfterLineAnswered>
        <AppPresence clientInstanceId={APP_INSTANCE_ID} surface={desktopShell ? "desktop" : "web"} viewIdFor={viewIdFor} />
        <AppCommands />
      </AfterLineAnswered>
      <Outlet />
    </>
  );
}

function byId(id: string): NavEntry {
  const entry = NAV_ENTRIES.find((e) => e.id === id);
  if (!entry) throw new Error(`no navigation entry ${id}`);
  return entry;
}

export function appRoutes(): RouteObject[] {
  return [{ element: <ShortcutsRoot />, children: appPages() }];
}

function appPages(): RouteObject[] {
  const settings = NAV_ENTRIES.filter((e) => e.id !== "settings");
  const contacts = byId("contacts");
  const messages = byId("messages");
  const live = byId("live");
  const texting = byId("texting");
  const numbers = byId("numbers");
  const people = byId("people");
  return [
    { path: "/reset-password", element: <ScreenFrame><ResetPasswordScreen /></ScreenFrame> },
    { path: "/invite/accept", element: <ScreenFrame><InviteAcceptScreen /></ScreenFrame> },
    {
      element: <RequireSession />,
      children: [
        // The live board's full-screen view, without the rail.
        { path: "/live/tv", element: guarded(live, <ScreenFrame><LiveTv /></ScreenFrame>) },
        {
          element: (
            <>
              <AppShell />
              <CallDetails />
              <AfterLineAnswered>
                <DialIntentsInbox />
              </AfterLineAnswered>
            </>
          ),
          children: [
            { index: true, element: <Navigate to="/phone" replace /> },
            ...settings.map((entry) => ({ path: entry.path, element: guarded(entry, entryScreen(entry)) })),
            {
              path: "/settings",
              element: <SettingsLayout />,
              children: [
                { index: true, element: <Navigate to="/settings/account" replace /> },
                ...SETTINGS_PAGES.map((page) => ({ path: page.path, element: guarded(page, settingsScreen(page)) })),
              ],
            },
            { path: "/more", element: <MoreScreen /> },
            { path: "/contacts/new", element: guarded(contacts, <NewContactScreen />) },
            { path: "/contacts/organizations", element: guarded(contacts, <OrganizationsScreen />) },
            { path: "/contacts/organizations/:organizationId", element: guarded(contacts, <OrganizationDetailScreen />) },
            { path: "/contacts/:contactId", element: guarded(contacts, <ContactDetailScreen />) },
            { path: "/contacts/:contactId/edit", element: guarded(contacts, <EditContactScreen />) },
            { path: "/messages/:threadId", element: guarded(messages, <MessagesScreen />) },
            { path: "/admin/numbers/:numberId", element: guarded(numbers, <NumberScreen />) },
            { path: "/admin/people/:userId", element: guarded(people, <PersonRoute />) },
            { path: "/admin/texting/new", element: guarded(texting, <RegistrationScreen />) },
            { path: "/admin/texting/:profileId", element: guarded(texting, <RegistrationScreen />) },
            { path: "/connect", element: <ConnectScreen /> },
            { path: "/dial", element: <DialRoute /> },
            // An address that matches no entry belongs to Phone.
            { path: "*", element: <Navigate to="/phone" replace /> },
          ],
        },
      ],
    },
  ];
}

function AppPages() {
  const [routes] = useState(appRoutes);
  return useRoutes(routes);
}

// The pages under the plain router (the data router's loaders and actions are not used, and its
// code would come before the line). A fault outside any screen shows the application's own page
// for it.
export function AppRoutes() {
  const { pathname } = useLocation();
  return (
    <AppFaultBoundary resetKey={pathname}>
      <AppPages />
    </AppFaultBoundary>
  );
}
