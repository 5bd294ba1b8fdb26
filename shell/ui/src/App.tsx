import { Route, Routes } from 'react-router-dom';
import TitleBar from './components/TitleBar';
import StartPage from './pages/StartPage';

export default function App() {
  return (
    <div className="app">
      <TitleBar />
      <main className="app-body">
        <Routes>
          <Route path="*" element={<StartPage />} />
        </Routes>
      </main>
    </div>
  );
}
