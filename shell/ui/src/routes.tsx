import { createHashRouter, type RouteObject } from 'react-router-dom';
import ApplicationsPage from './pages/apps/ApplicationsPage';
import CertificateInfoPage from './pages/certificate/CertificateInfoPage';
import CertificateSetupPage from './pages/certificate/CertificateSetupPage';
import ControllerListPage from './pages/controller/ControllerListPage';
import LoginPage from './pages/login/LoginPage';
import MainLayout from './pages/main/MainLayout';
import GatewayPage from './pages/gateway/GatewayPage';
import AboutPage from './pages/settings/AboutPage';
import ChangePasswordPage from './pages/settings/ChangePasswordPage';
import LogoutPage from './pages/settings/LogoutPage';
import PersonalInfoPage from './pages/settings/PersonalInfoPage';
import SecurityPage from './pages/settings/SecurityPage';
import SettingsLayout from './pages/settings/SettingsLayout';
import RootLayout from './session/RootLayout';
import StartPage from './session/StartPage';

/** Every route of the page; the route path lives in the address's fragment. */
export const routes: RouteObject[] = [
  {
    path: '/',
    element: <RootLayout />,
    children: [
      { index: true, element: <StartPage /> },
      { path: 'login', element: <LoginPage /> },
      { path: 'settings/controller', element: <ControllerListPage /> },
      { path: 'settings/certificate', element: <CertificateSetupPage /> },
      {
        path: 'main',
        element: <MainLayout />,
        children: [
          { index: true, element: <ApplicationsPage /> },
          { path: 'gateway', element: <GatewayPage /> },
          {
            path: 'settings',
            element: <SettingsLayout />,
            children: [
              { index: true, element: <PersonalInfoPage /> },
              { path: 'password', element: <ChangePasswordPage /> },
              { path: 'certificate', element: <CertificateInfoPage /> },
              { path: 'security', element: <SecurityPage /> },
              { path: 'logout', element: <LogoutPage /> },
              { path: 'about', element: <AboutPage /> },
            ],
          },
        ],
      },
    ],
  },
];

export const createRouter = () => createHashRouter(routes);
