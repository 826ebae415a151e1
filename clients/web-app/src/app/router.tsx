import type { ReactNode } from "react";
import { Navigate, Outlet, createBrowserRouter, type RouteObject, useParams, useSearchParams } from "react-router";
import { usePlatform } from "@/shared/platform/platform-context";
import { useSessionState } from "@/shared/session/session-context";
import { PlainPage } from "@/shared/ui/page";
import { InviteAcceptPage } from "@/features/auth/components/invite-accept-page";
import { ResetPasswordPage } from "@/features/auth/components/reset-password-page";
import { SignInScreen } from "@/features/auth/components/sign-in-screen";
import { MorePage } from "@/features/navigation/components/more-page";
import { ComingSoonPage } from "@/features/navigation/components/placeholders";
import { type Guard, RouteGuard } from "@/features/navigation/components/route-guard";
import { NAV_ENTRIES, type NavEntry, entryForPath } from "@/features/navigation/model/registry";
import { ContactDetailScreen } from "@/features/contacts/components/contact-detail-screen";
import { ContactsScreen } from "@/features/contacts/components/contacts-screen";
import { EditContactScreen } from "@/features/contacts/components/edit-contact-screen";
import { NewContactScreen } from "@/features/contacts/components/new-contact-screen";
import { OrganizationDetailScreen } from "@/features/contacts/components/organization-detail-screen";
import { OrganizationsScreen } from "@/features/contacts/components/organizations-screen";
import { MessagesScreen } from "@/features/messages/components/messages-screen";
import { CallDetailHost } from "@/features/call-details/components/call-detail-dialog";
import { VoicemailScreen } from "@/features/voicemail/components/voicemail-screen";
import { AccountPage } from "@/features/account/components/account-page";
import { AppCommands } from "@/features/app-commands/components/app-commands";
import { ConnectPage } from "@/features/connected-apps/components/connect-page";
import { ConnectedAppsPage } from "@/features/connected-apps/components/connected-apps-page";
import { SmsSettingsPage } from "@/features/messages/components/sms-settings-page";
import { PreparedCallOffer } from "@/features/app-commands/components/prepared-call-offer";
import { AppPresence } from "@/features/presence/components/app-presence";
import { RecentCalls } from "@/features/recents/components/recent-calls";
import { PhoneScreen } from "@/features/phone/components/phone-screen";
import { NumbersDevicesScreen } from "@/features/numbers-devices/components/numbers-devices-screen";
import { NumberScreen } from "@/features/number-routing/components/number-screen";
import { NumbersScreen } from "@/features/number-routing/components/numbers-screen";
import { PeopleScreen } from "@/features/people/components/people-screen";
import { PERSON_CALL_HANDLING_VIEW, PersonScreen } from "@/features/people/components/person-screen";
import { RegistrationScreen } from "@/features/texting/components/registration-screen";
import { TextingScreen } from "@/features/texting/components/texting-screen";
import { CallAudioPage } from "@/features/settings/components/call-audio-page";
import { PhoneNumbersPage } from "@/features/settings/components/phone-numbers-page";
import { AgentStatusControl } from "@/features/agent-status/components/agent-status-control";
import { DispositionSetsPage } from "@/features/callcentre-admin/components/disposition-sets-page";
import { DispositionTagsPage } from "@/features/callcentre-admin/components/disposition-tags-page";
import { MenusPage } from "@/features/callcentre-admin/components/menus-page";
import { OpenWrapUpsPage } from "@/features/callcentre-admin/components/open-wrap-ups-page";
import { QueuesPage } from "@/features/callcentre-admin/components/queues-page";
import { RecordingsPage } from "@/features/callcentre-admin/components/recordings-page";
import { WrapUpFormsPage } from "@/features/callcentre-admin/components/wrap-up-forms-page";
import { LiveTv } from "@/features/live/components/live-board";
import { QueueScreen } from "@/features/queue/components/queue-screen";
import { SettingsLayout } from "@/features/settings/components/settings-layout";
import { SETTINGS_PAGES, type SettingsPage } from "@/features/settings/model/settings-pages";
import { ShortcutsPage } from "@/features/shortcuts/components/shortcuts-page";
import { ClickToDialPage } from "@/features/dial-intents/components/click-to-dial-page";
import { DialIntentsInbox } from "@/features/dial-intents/components/dial-intents-inbox";
import { DialRoute } from "@/features/dial-intents/components/dial-route";
import { CallHandlingPage, MemberCallHandlingPage } from "@/features/call-handling/components/call-handling-page";
import { APP_INSTANCE_ID } from "./app-instance";
import { ShortcutsRoot } from "./shortcuts-root";
import { LiveScreen } from "./live-screen";
import { AppShell } from "./shell/app-shell";

// The screen of each navigation entry. Areas whose content comes later show a plain titled page.
const ENTRY_SCREENS: Partial<Record<string, ReactNode>> = {
  phone: <PhoneScreen recents={<RecentCalls />} offer={<PreparedCallOffer />} />,
  contacts: <ContactsScreen />,
  messages: <MessagesScreen />,
  inbox: <VoicemailScreen />,
  queue: <QueueScreen status={<AgentStatusControl />} />,
  live: <LiveScreen />,
  queues: <QueuesPage />,
  menus: <MenusPage />,
  "disposition-sets": <DispositionSetsPage />,
  "wrapup-forms": <WrapUpFormsPage />,
  "open-wrapups": <OpenWrapUpsPage />,
  recordings: <RecordingsPage />,
  "numbers-devices": <NumbersDevicesScreen />,
  texting: <TextingScreen />,
  people: <PeopleScreen />,
  numbers: <NumbersScreen />,
};

// The screen of each settings page.
const SETTINGS_SCREENS: Partial<Record<string, ReactNode>> = {
  account: <AccountPage />,
  sms: <SmsSettingsPage />,
  "connected-apps": <ConnectedAppsPage />,
  numbers: <PhoneNumbersPage />,
  "call-audio": <CallAudioPage />,
  "call-handling": <CallHandlingPage />,
  shortcuts: <ShortcutsPage />,
  "disposition-tags": <DispositionTagsPage />,
  "click-to-dial": <ClickToDialPage />,
};

function entryScreen(entry: NavEntry): ReactNode {
  if (entry.comingSoon) return <ComingSoonPage title={entry.label} area={entry.group} />;
  return ENTRY_SCREENS[entry.id] ?? <PlainPage title={entry.label} />;
}

function settingsScreen(page: SettingsPage): ReactNode {
  if (page.comingSoon) return <ComingSoonPage title={page.label} area="workspace" />;
  return SETTINGS_SCREENS[page.id] ?? <PlainPage title={page.label} />;
}

// A member of the workspace as an administrator sees them; their call handling is a view of its
// own (?view=call-handling), opened from the member's page.
function PersonPage() {
  const { userId } = useParams();
  const [params] = useSearchParams();
  if (userId && params.get("view") === PERSON_CALL_HANDLING_VIEW) return <MemberCallHandlingPage userId={userId} />;
  return <PersonScreen />;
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
  if (!session) return <SignInScreen />;
  return (
    <>
      <AppPresence clientInstanceId={APP_INSTANCE_ID} surface={desktopShell ? "desktop" : "web"} viewIdFor={viewIdFor} />
      <AppCommands />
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
    { path: "/reset-password", element: <ResetPasswordPage /> },
    { path: "/invite/accept", element: <InviteAcceptPage /> },
    {
      element: <RequireSession />,
      children: [
        // The live board's full-screen view, without the rail.
        { path: "/live/tv", element: guarded(live, <LiveTv />) },
        {
          element: (
            <>
              <AppShell />
              <CallDetailHost />
              <DialIntentsInbox />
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
            { path: "/more", element: <MorePage /> },
            { path: "/contacts/new", element: guarded(contacts, <NewContactScreen />) },
            { path: "/contacts/organizations", element: guarded(contacts, <OrganizationsScreen />) },
            { path: "/contacts/organizations/:organizationId", element: guarded(contacts, <OrganizationDetailScreen />) },
            { path: "/contacts/:contactId", element: guarded(contacts, <ContactDetailScreen />) },
            { path: "/contacts/:contactId/edit", element: guarded(contacts, <EditContactScreen />) },
            { path: "/messages/:threadId", element: guarded(messages, <MessagesScreen />) },
            { path: "/admin/numbers/:numberId", element: guarded(numbers, <NumberScreen />) },
            { path: "/admin/people/:userId", element: guarded(people, <PersonPage />) },
            { path: "/admin/texting/new", element: guarded(texting, <RegistrationScreen />) },
            { path: "/admin/texting/:profileId", element: guarded(texting, <RegistrationScreen />) },
            { path: "/connect", element: <ConnectPage /> },
            { path: "/dial", element: <DialRoute /> },
            // An address that matches no entry belongs to Phone.
            { path: "*", element: <Navigate to="/phone" replace /> },
          ],
        },
      ],
    },
  ];
}

export function createAppRouter() {
  return createBrowserRouter(appRoutes());
}
