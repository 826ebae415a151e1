import { useParams, useSearchParams } from "react-router";
import { MemberCallHandlingScreen } from "@/features/call-handling/components/call-handling-screen";
import { PERSON_CALL_HANDLING_VIEW, PersonScreen } from "@/features/people/components/person-screen";

// A member of the workspace as an administrator sees them; their call handling is a view of its
// own (?view=call-handling), opened from the member's page.
export function PersonRoute() {
  const { userId } = useParams();
  const [params] = useSearchParams();
  if (userId && params.get("view") === PERSON_CALL_HANDLING_VIEW) return <MemberCallHandlingScreen userId={userId} />;
  return <PersonScreen />;
}
