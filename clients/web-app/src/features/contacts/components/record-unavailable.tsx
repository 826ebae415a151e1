import { Link } from "react-router";
import { isApiError } from "@/shared/api/api-error";
import { errorText } from "@/shared/api/error-text";
import { Notice } from "@/shared/ui/notice";
import { EmptyState, Page } from "@/shared/ui/page";

interface RecordUnavailableProps {
  title: string;
  error: unknown;
  /** Shown when the record is gone (404), with a way back to its list. */
  missingTitle: string;
  backTo: string;
  backLabel: string;
  /** Shown for any other failure that has no text of its own. */
  failureText: string;
}

// A contact's or an organisation's page when its record could not be read.
export function RecordUnavailable({ title, error, missingTitle, backTo, backLabel, failureText }: RecordUnavailableProps) {
  const missing = isApiError(error) && error.status === 404;
  return (
    <Page title={title}>
      {missing ? (
        <EmptyState title={missingTitle}>
          <p>It may have been deleted. <Link to={backTo}>{backLabel}</Link></p>
        </EmptyState>
      ) : (
        <Notice tone="error">{errorText(error, failureText)}</Notice>
      )}
    </Page>
  );
}
