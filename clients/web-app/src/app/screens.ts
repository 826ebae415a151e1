import { lazyScreen } from "./lazy-screen";

// Every screen but Phone loads its code when it is first opened: the start of the application
// carries only the shell, sign-in and the Phone screen.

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
export const QueuesPage = lazyScreen(() => import("@/features/callcenter-admin/components/queues-page").then((m) => m.QueuesPage));
export const MenusPage = lazyScreen(() => import("@/features/callcenter-admin/components/menus-page").then((m) => m.MenusPage));
export const DispositionSetsPage = lazyScreen(() =>
  import("@/features/callcenter-admin/components/disposition-sets-page").then((m) => m.DispositionSetsPage),
);
export const WrapUpFormsPage = lazyScreen(() => import("@/features/callcenter-admin/components/wrap-up-forms-page").then((m) => m.WrapUpFormsPage));
export const OpenWrapUpsPage = lazyScreen(() => import("@/features/callcenter-admin/components/open-wrap-ups-page").then((m) => m.OpenWrapUpsPage));
export const RecordingsPage = lazyScreen(() => import("@/features/callcenter-admin/components/recordings-page").then((m) => m.RecordingsPage));
export const DispositionTagsPage = lazyScreen(() =>
  import("@/features/callcenter-admin/components/disposition-tags-page").then((m) => m.DispositionTagsPage),
);
export const NumbersDevicesScreen = lazyScreen(() =>
  import("@/features/numbers-devices/components/numbers-devices-screen").then((m) => m.NumbersDevicesScreen),
);
export const TextingScreen = lazyScreen(() => import("@/features/texting/components/texting-screen").then((m) => m.TextingScreen));
export const RegistrationScreen = lazyScreen(() => import("@/features/texting/components/registration-screen").then((m) => m.RegistrationScreen));
export const PeopleScreen = lazyScreen(() => import("@/features/people/components/people-screen").then((m) => m.PeopleScreen));
export const PersonPage = lazyScreen(() => import("./person-page").then((m) => m.PersonPage));
export const NumbersScreen = lazyScreen(() => import("@/features/number-routing/components/numbers-screen").then((m) => m.NumbersScreen));
export const NumberScreen = lazyScreen(() => import("@/features/number-routing/components/number-screen").then((m) => m.NumberScreen));
export const AccountPage = lazyScreen(() => import("@/features/account/components/account-page").then((m) => m.AccountPage));
export const SmsSettingsPage = lazyScreen(() => import("@/features/messages/components/sms-settings-page").then((m) => m.SmsSettingsPage));
export const ConnectedAppsPage = lazyScreen(() =>
  import("@/features/connected-apps/components/connected-apps-page").then((m) => m.ConnectedAppsPage),
);
export const ConnectPage = lazyScreen(() => import("@/features/connected-apps/components/connect-page").then((m) => m.ConnectPage));
export const PhoneNumbersPage = lazyScreen(() => import("@/features/settings/components/phone-numbers-page").then((m) => m.PhoneNumbersPage));
export const CallAudioPage = lazyScreen(() => import("@/features/settings/components/call-audio-page").then((m) => m.CallAudioPage));
export const CallHandlingPage = lazyScreen(() => import("@/features/call-handling/components/call-handling-page").then((m) => m.CallHandlingPage));
export const ShortcutsPage = lazyScreen(() => import("@/features/shortcuts/components/shortcuts-page").then((m) => m.ShortcutsPage));
export const ClickToDialPage = lazyScreen(() => import("@/features/dial-intents/components/click-to-dial-page").then((m) => m.ClickToDialPage));
export const ResetPasswordPage = lazyScreen(() => import("@/features/auth/components/reset-password-page").then((m) => m.ResetPasswordPage));
export const InviteAcceptPage = lazyScreen(() => import("@/features/auth/components/invite-accept-page").then((m) => m.InviteAcceptPage));
