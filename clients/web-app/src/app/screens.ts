import { lazyScreen } from "./lazy-screen";

// Every screen but Phone loads its code when it is first opened: the start of the application
// carries only the shell, sign-in and the Phone screen.

// The Phone screen's recent calls come once the line has answered (router.tsx).
export const RecentCallsList = lazyScreen(() => import("@/features/recents/components/recent-calls").then((m) => m.RecentCallsList));
export const MoreScreen = lazyScreen(() => import("@/features/navigation/components/more-screen").then((m) => m.MoreScreen));
export const SettingsLayout = lazyScreen(() => import("@/features/settings/components/settings-layout").then((m) => m.SettingsLayout));
export const ContactsScreen = lazyScreen(() => import("@/features/contacts/components/contacts-screen").then((m) => m.ContactsScreen));
export const NewContactScreen = lazyScreen(() => import("@/features/contacts/components/new-contact-screen").then((m) => m.NewContactScreen));
export const ContactDetailScreen = lazyScreen(() =>
  import("@/features/contacts/components/contact-detail-screen").then((m) => m.ContactDetailScreen),
);
export const EditContactScreen = lazyScreen(() => import("@/features/contacts/components/edit-contact-screen").then((m) => m.EditContactScreen));
export const OrganizationsScreen = lazyScreen(() =>
  import("@/features/contacts/components/organizations-screen").then((m) => m.OrganizationsScreen),
);
export const OrganizationDetailScreen = lazyScreen(() =>
  import("@/features/contacts/components/organization-detail-screen").then((m) => m.OrganizationDetailScreen),
);
export const MessagesScreen = lazyScreen(() => import("@/features/messages/components/messages-screen").then((m) => m.MessagesScreen));
export const VoicemailScreen = lazyScreen(() => import("@/features/voicemail/components/voicemail-screen").then((m) => m.VoicemailScreen));
export const QueueScreen = lazyScreen(() => import("./queue-screen").then((m) => m.QueueWithStatus));
export const LiveScreen = lazyScreen(() => import("./live-screen").then((m) => m.LiveScreen));
export const LiveTv = lazyScreen(() => import("@/features/live/components/live-board").then((m) => m.LiveTv));
export const QueuesScreen = lazyScreen(() => import("@/features/callcenter-admin/components/queues-screen").then((m) => m.QueuesScreen));
export const MenusScreen = lazyScreen(() => import("@/features/callcenter-admin/components/menus-screen").then((m) => m.MenusScreen));
export const DispositionSetsScreen = lazyScreen(() =>
  import("@/features/callcenter-admin/components/disposition-sets-screen").then((m) => m.DispositionSetsScreen),
);
export const WrapUpFormsScreen = lazyScreen(() => import("@/features/callcenter-admin/components/wrap-up-forms-screen").then((m) => m.WrapUpFormsScreen));
export const OpenWrapUpsScreen = lazyScreen(() => import("@/features/callcenter-admin/components/open-wrap-ups-screen").then((m) => m.OpenWrapUpsScreen));
export const RecordingsScreen = lazyScreen(() => import("@/features/callcenter-admin/components/recordings-screen").then((m) => m.RecordingsScreen));
export const DispositionTagsScreen = lazyScreen(() =>
  import("@/features/callcenter-admin/components/disposition-tags-screen").then((m) => m.DispositionTagsScreen),
);
export const NumbersDevicesScreen = lazyScreen(() =>
  import("@/features/numbers-devices/components/numbers-devices-screen").then((m) => m.NumbersDevicesScreen),
);
export const TextingScreen = lazyScreen(() => import("@/features/texting/components/texting-screen").then((m) => m.TextingScreen));
export const RegistrationScreen = lazyScreen(() => import("@/features/texting/components/registration-screen").then((m) => m.RegistrationScreen));
export const PeopleScreen = lazyScreen(() => import("@/features/people/components/people-screen").then((m) => m.PeopleScreen));
export const PersonRoute = lazyScreen(() => import("./person-route").then((m) => m.PersonRoute));
export const NumbersScreen = lazyScreen(() => import("@/features/number-routing/components/numbers-screen").then((m) => m.NumbersScreen));
export const NumberScreen = lazyScreen(() => import("@/features/number-routing/components/number-screen").then((m) => m.NumberScreen));
export const AccountScreen = lazyScreen(() => import("@/features/account/components/account-screen").then((m) => m.AccountScreen));
export const SmsSettingsScreen = lazyScreen(() => import("@/features/messages/components/sms-settings-screen").then((m) => m.SmsSettingsScreen));
export const ConnectedAppsScreen = lazyScreen(() =>
  import("@/features/connected-apps/components/connected-apps-screen").then((m) => m.ConnectedAppsScreen),
);
export const ConnectScreen = lazyScreen(() => import("@/features/connected-apps/components/connect-screen").then((m) => m.ConnectScreen));
export const PhoneNumbersScreen = lazyScreen(() => import("@/features/settings/components/phone-numbers-screen").then((m) => m.PhoneNumbersScreen));
export const CallAudioScreen = lazyScreen(() => import("@/features/settings/components/call-audio-screen").then((m) => m.CallAudioScreen));
export const CallHandlingScreen = lazyScreen(() => import("@/features/call-handling/components/call-handling-screen").then((m) => m.CallHandlingScreen));
export const ShortcutsScreen = lazyScreen(() => import("@/features/shortcuts/components/shortcuts-screen").then((m) => m.ShortcutsScreen));
export const ClickToDialScreen = lazyScreen(() => import("@/features/dial-intents/components/click-to-dial-screen").then((m) => m.ClickToDialScreen));
// Signed out only: a signed-in start does not fetch it.
export const SignInScreen = lazyScreen(() => import("@/features/auth/components/sign-in-screen").then((m) => m.SignInScreen));
export const ResetPasswordScreen = lazyScreen(() => import("@/features/auth/components/reset-password-screen").then((m) => m.ResetPasswordScreen));
export const InviteAcceptScreen = lazyScreen(() => import("@/features/auth/components/invite-accept-screen").then((m) => m.InviteAcceptScreen));
